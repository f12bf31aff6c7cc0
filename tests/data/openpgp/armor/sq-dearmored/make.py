#!/usr/bin/env python3
"""Writes what `sq dearmor` makes of the armored interop fixtures, for the
armor reader's test to compare with.

For a clear-signed message only the signature block is dearmored (as
NAME.sig).
"""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
INTEROP = os.path.join(HERE, "..", "..", "..", "interop")
ARMORED = ["js-enc-sign-carol.asc", "sq-carol.key", "sq-carol.rev",
           "sq-dave-protected.key", "sq-detached.asc"]
CLEARSIGNED = ["js-clearsigned.asc", "sq-clearsigned.asc"]


def dearmor(data):
    return subprocess.run(["sq", "dearmor"], input=data, capture_output=True,
                          check=True).stdout


for name in ARMORED:
    with open(os.path.join(INTEROP, name), "rb") as f:
        out = dearmor(f.read())
    with open(os.path.join(HERE, name + ".bin"), "wb") as f:
        f.write(out)

for name in CLEARSIGNED:
    with open(os.path.join(INTEROP, name), "rb") as f:
        text = f.read()
    sig = text[text.index(b"-----BEGIN PGP SIGNATURE-----"):]
    with open(os.path.join(HERE, name + ".sig"), "wb") as f:
        f.write(dearmor(sig))
