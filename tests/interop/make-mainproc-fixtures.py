#!/usr/bin/env python3
"""Makes the symmetric messages under tests/data/mainproc/ with sq.

Run once by hand (python3 tests/interop/make-mainproc-fixtures.py); the
files are committed with MANIFEST.txt. Every run draws new salts and
session keys, so a second run makes different files.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

OUT = os.path.join(peers.SOURCE, "tests", "data", "mainproc")
PLAIN = os.path.join(peers.SOURCE, "tests", "data", "interop", "plain.txt")
PASS = "interop-pass"
UTF8_PASS = "p\u00e4ss-\u20ac"
# The large plaintext is made again by the tests from this rule.
LARGE_SIZE = 300000


def large():
    return bytes((i * 13 + (i >> 9)) & 0xFF for i in range(LARGE_SIZE))


def main():
    reason = peers.missing_peer("sq")
    if reason:
        sys.exit("make-mainproc-fixtures: " + reason)
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    manifest = []

    def path(name):
        return os.path.join(OUT, name)

    def sq_pw(password, name, how, *args):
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
    os.unlink(empty)
    os.unlink(path("large.bin"))
    with open(path("MANIFEST.txt"), "w") as f:
        f.write("# Made by tests/interop/make-mainproc-fixtures.py with sq. The passwords are test values.\n")
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
