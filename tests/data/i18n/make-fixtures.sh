#!/bin/sh
# Rebuilds the compiled catalogues from their sources (needs msgfmt).
set -e
cd "$(dirname "$0")"
msgfmt --endianness=little -o de-le.mo de.po
msgfmt --endianness=big -o de-be.mo de.po
msgfmt --no-hash -o de-nohash.mo de.po
msgfmt -o bad.mo bad.po
python3 make-crafted.py
