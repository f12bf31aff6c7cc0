#!/usr/bin/env python3
"""Writes the damaged-armor fixtures beside this script.

Each one armors the same 12 bytes ("hello world\\n") and then breaks one
thing; the radix-64 comes from Python's base64 and the checksum from the
CRC-24 of RFC 4880, 6.1 computed here, independently of ovk.
"""
import base64
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = b"hello world\n"


def crc24(data):
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def crc_text(data):
    return base64.b64encode(crc24(data).to_bytes(3, "big")).decode()


BODY = base64.b64encode(DATA).decode()
BEGIN = "-----BEGIN PGP MESSAGE-----\n"
END = "-----END PGP MESSAGE-----\n"
GOOD_CRC = "=" + crc_text(DATA) + "\n"

FIXTURES = {
    "bad-crc.asc": BEGIN + "\n" + BODY + "\n=" + crc_text(DATA + b"x") + "\n" + END,
    "short-crc.asc": BEGIN + "\n" + BODY + "\n=AxC\n" + END,
    "bad-chars.asc": BEGIN + "\n" + BODY[:5] + "*" + BODY[5:] + "\n" + GOOD_CRC + END,
    "missing-end.asc": BEGIN + "\n" + BODY + "\n" + GOOD_CRC,
    "long-header.asc": BEGIN + "Comment: " + "x" * 25000 + "\n\n" + BODY + "\n" + GOOD_CRC + END,
    "begin-alone.asc": BEGIN,
    # No blank line after the BEGIN line: the data line fails as a header
    # and decoding begins with it.
    "bad-header.asc": BEGIN + BODY + "\n" + GOOD_CRC + END,
    # An END line where the blank line belongs: no data, and no letter of
    # the END line decoded.
    "begin-end.asc": BEGIN + END,
    "no-armor.txt": "Just a letter,\nwithout any armor.\n",
}

for name, text in FIXTURES.items():
    with open(os.path.join(HERE, name), "w", newline="\n") as f:
        f.write(text)
