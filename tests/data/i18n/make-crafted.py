#!/usr/bin/env python3
"""Writes catalogues that a plain msgfmt cannot make, each crafted so that a
translation would reach a caller with a format it never checked.

nul.mo      the translation of "plain text" is "Text \\xc3", a NUL, "%n": a
            check that stops at the NUL sees no conversion, while the
            display of the broken UTF-8 turns the NUL into an escape and
            keeps the "%n".
overlap.mo  the translation of "first" ("%%n", no conversion) lies inside
            that of "second" ("\\xc3\\xa9%%n"); converting "second" in place
            to Latin-1 shifts its bytes and leaves "%n" where "first" was.
ebcdic.mo   a well-formed catalogue whose "Zeile\\n>" becomes "...%n" in
            the EBCDIC set IBM037, where a newline is the byte of "%".
"""
import os
import struct


def catalogue(msgids, strings, translations):
    """msgids and translations are lists of (offset, length) into `strings`,
    which is placed right after the two tables; msgids must be sorted."""
    n = len(msgids)
    base = 28 + 16 * n
    head = struct.pack("<7I", 0x950412DE, 0, n, 28, 28 + 8 * n, 0, base)
    table = b"".join(struct.pack("<2I", length, base + offset) for offset, length in msgids)
    table += b"".join(struct.pack("<2I", length, base + offset) for offset, length in translations)
    return head + table + strings


def simple(pairs):
    """Lays the strings out one after the other, each with its NUL."""
    strings, msgids, translations = b"", [], []
    for msgid, _ in pairs:
        msgids.append((len(strings), len(msgid)))
        strings += msgid + b"\0"
    for _, text in pairs:
        translations.append((len(strings), len(text)))
        strings += text + b"\0"
    return catalogue(msgids, strings, translations)


os.chdir(os.path.dirname(os.path.abspath(__file__)))
files = {
    "nul.mo": simple([(b"plain text", b"Text \xc3\0%n")]),
    "overlap.mo": catalogue(
        [(0, 5), (6, 6)],
        b"first\0second\0" + b"\xc3\xa9%%n\0",
        [(13 + 2, 3), (13, 5)]),
    "ebcdic.mo": simple([(b"line\n", b"Zeile\n>")]),
}
for name, data in files.items():
    with open(name, "wb") as f:
        f.write(data)
