#!/usr/bin/env python3
"""Makes the symmetric messages under tests/data/mainproc/ with sq.

Run once by hand (python3 tests/interop/make-mainproc-fixtures.py [NAME...]);
the files are committed with MANIFEST.txt. Every run draws new salts and
session keys, so a second run makes different files; with names, only
those files are made again (their MANIFEST lines are kept in order).
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

OUT = os.path.join(peers.SOURCE, "tests", "data", "mainproc")
PLAIN = os.path.join(peers.SOURCE, "tests", "data", "interop", "plain.txt")
PASS = "interop-pass"
UTF8_PASS = "p\u00e4ss-\u20ac"
# The large plaintext is made again by the tests from this rule.
LARGE_SIZE = 300000


# sq pads the compressed data inside a packet of known length: this many
# incompressible bytes get more padding than ovk's inflater buffers.
PADDED_SIZE = 1060000


def large():
    return bytes((i * 13 + (i >> 9)) & 0xFF for i in range(LARGE_SIZE))


def incompressible(n):
    """n bytes of SHA-256 over b"pad" and a big-endian 8-byte counter."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(b"pad" + i.to_bytes(8, "big")).digest()
        i += 1
    return bytes(out[:n])


def main():
    reason = peers.missing_peer("sq")
    if reason:
        sys.exit("make-mainproc-fixtures: " + reason)
    only = set(sys.argv[1:])
    os.makedirs(OUT, exist_ok=True)
    manifest = []
    kept = {}
    if only and os.path.exists(os.path.join(OUT, "MANIFEST.txt")):
        with open(os.path.join(OUT, "MANIFEST.txt")) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    kept[line.split(":", 1)[0]] = line.rstrip("\n")

    def path(name):
        return os.path.join(OUT, name)

    def sq_pw(password, name, how, *args):
        if only and name not in only:
            if name in kept:
                manifest.append(kept[name])
            return
        if os.path.exists(path(name)):
            os.unlink(path(name))
        peers.sq_with_password(["encrypt", "--symmetric", "--output", path(name), *args], password)
        manifest.append("%s: %s" % (name, how))

    empty = path("empty.txt")
    open(empty, "wb").close()
    with open(path("large.bin"), "wb") as f:
        f.write(large())
    sq_pw(PASS, "sq-sym-armored.asc", "sq encrypt --symmetric (armored) of interop/plain.txt, password %s" % PASS, PLAIN)
    sq_pw(PASS, "sq-sym-empty.pgp", "sq encrypt --symmetric --binary of an empty file, password %s" % PASS, "--binary", empty)
    sq_pw(UTF8_PASS, "sq-sym-utf8-pass.pgp", "sq encrypt --symmetric --binary of interop/plain.txt, the UTF-8 password p\\u00e4ss-\\u20ac", "--binary", PLAIN)
    sq_pw(PASS, "sq-sym-large.pgp", "sq encrypt --symmetric --binary of %d pattern bytes ((i * 13 + (i >> 9)) & 0xFF), password %s" % (LARGE_SIZE, PASS), "--binary", path("large.bin"))
    sq_pw(PASS, "sq-sym-zlib.pgp", "sq encrypt --symmetric --binary --compression zlib of interop/plain.txt, password %s" % PASS, "--binary", "--compression", "zlib", PLAIN)
    with open(path("padded.bin"), "wb") as f:
        f.write(incompressible(PADDED_SIZE))
    sq_pw(PASS, "sq-sym-padded.pgp", "sq encrypt --symmetric --binary (default compression, padded) of %d incompressible bytes (SHA-256 of b\"pad\" and an 8-byte counter), password %s" % (PADDED_SIZE, PASS), "--binary", path("padded.bin"))
    os.unlink(empty)
    os.unlink(path("large.bin"))
    os.unlink(path("padded.bin"))
    with open(path("MANIFEST.txt"), "w") as f:
        f.write("# Made by tests/interop/make-mainproc-fixtures.py with sq. The passwords are test values.\n")
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
