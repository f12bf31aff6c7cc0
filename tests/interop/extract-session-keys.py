#!/usr/bin/env python3
"""Extracts the session keys of the password-encrypted fixtures.

sq decrypts each fixture with its password and prints the session key;
the keys go to tests/data/session-keys/peer-fixtures.txt, one line per
fixture:
"<file> <cipher id> <key in hex>". The interop tests decrypt the fixtures
with these keys, and so need no password step.

Run from anywhere: python3 tests/interop/extract-session-keys.py
"""
import os
import re
import sys

import peers

DATA = os.path.join(peers.SOURCE, "tests", "data", "interop")
KEYS = os.path.join(peers.SOURCE, "tests", "data", "session-keys", "peer-fixtures.txt")
PASSWORD = "interop-pass"
FIXTURES = ["js-sym-tripledes.pgp", "js-sym-cast5.pgp", "js-sym-blowfish.pgp",
            "js-sym-aes128.pgp", "js-sym-aes192.pgp", "js-sym-aes256.pgp",
            "js-sym-twofish.pgp", "js-sym-zip-partial.pgp", "sq-sym.pgp"]
# sq's cipher names and their OpenPGP ids.
CIPHER_IDS = {"TripleDES": 2, "3DES": 2, "CAST5": 3, "Blowfish": 4, "AES-128": 7, "AES-192": 8,
              "AES-256": 9, "Twofish": 10, "Camellia-128": 11, "Camellia-192": 12,
              "Camellia-256": 13}


def session_key(name):
    path = os.path.join(DATA, name)
    try:
        out = peers.sq_with_password(["--force", "decrypt", "--dump-session-key", "--output",
                                      "/dev/null", path], PASSWORD)
        text = out.decode(errors="replace")
    except RuntimeError as e:
        # sq's policy refuses to decrypt with 3DES, after printing the key.
        text = str(e)
    key = re.search(r"Session key: (?:\d+:)?([0-9A-Fa-f]+)", text)
    cipher = re.search(r"Encrypted using (\S+)", text)
    if not cipher:
        dump = peers.sq("packet", "dump", path).stdout.decode(errors="replace")
        cipher = re.search(r"Symmetric algo: (\S+)", dump)
    if not key or not cipher or cipher.group(1) not in CIPHER_IDS:
        sys.exit("no session key for %s in: %s" % (name, text))
    return CIPHER_IDS[cipher.group(1)], key.group(1).upper()


def main():
    lines = ["# Made by tests/interop/extract-session-keys.py: "
             "<fixture in tests/data/interop> <cipher id> <session key>"]
    for name in FIXTURES:
        algo, key = session_key(name)
        lines.append("%s %d %s" % (name, algo, key))
    with open(KEYS, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
