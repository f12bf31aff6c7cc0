#!/bin/sh
# Rebuilds the compiled catalogues from their sources (needs msgfmt).
set -e
cd "$(dirname "$0")"
msgfmt -o de.mo de.po
msgfmt -o el.mo el.po
