#!/usr/bin/env python3
"""Makes the fixtures of the card tests under tests/data/card/: an RSA 3072
key made by sq whose signing, encryption and authentication subkeys sit on
two test cards (A and B, alike but for their serial numbers), the card
stubs of its secret key ring for card A, a message sq encrypted to it, and
a factory-fresh card.

Run once by hand after building (python3 tests/interop/make-card-fixtures.py
BUILD_DIR, default build/); the files are committed with
MANIFEST-cards.txt. The key is random, so a second run makes different
files (and the golden listings of tests/cli/golden/card-*.txt change with
it).

The secret integers come from `sq packet dump --mpis`; the stub ring is
written by ovk's packet writer (tests/interop/card_stub_tool.cpp) from the
public key, the card's serial number in the IV of each subkey.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

OUT = os.path.join(peers.SOURCE, "tests", "data", "card")
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(peers.SOURCE, "build")
STUB_TOOL = os.path.join(BUILD, "tests", "interop", "ovk_card_stub_tool")

CREATED = "20260101T000000Z"
USER_ID = "Card Holder <holder@example.org>"
PLAINTEXT = b"A session key the card decrypts.\n"
# Version 2.0, manufacturer FFFF (test cards), serial numbers 00000042 and
# 00000043.
SERIAL_A = "D276000124010200FFFF000000420000"
SERIAL_B = "D276000124010200FFFF000000430000"

manifest = []


def made(name, how):
    assert os.path.getsize(os.path.join(OUT, name)) > 0, name
    manifest.append("%s: %s" % (name, how))


def spaced(hexdigits):
    return " ".join(hexdigits[i:i + 2] for i in range(0, len(hexdigits), 2))


def parse_dump(text):
    """The keys of a `sq packet dump --mpis` listing: fingerprint, creation
    time, key flags and the MPIs by name."""
    keys = []
    key = None
    mpi = None
    for line in text.splitlines():
        if re.match(r"^Secret-(Key|Subkey) Packet", line):
            key = {"mpis": {}, "flags": ""}
            keys.append(key)
            mpi = None
            continue
        if re.match(r"^\S", line):
            mpi = None
        if key is None:
            continue
        m = re.match(r"^\s+Fingerprint: ([0-9A-F]{40})$", line)
        if m and "fpr" not in key:
            key["fpr"] = m.group(1)
        m = re.match(r"^\s+Key flags: (\S+)", line)
        if m and not key["flags"]:
            key["flags"] = m.group(1)
        tokens = line.split()
        if tokens and re.fullmatch(r"[0-9a-f]{8}", tokens[0]) and len(tokens) > 1:
            data = [t for t in tokens[1:] if re.fullmatch(r"[0-9a-f]{2}", t)]
            label = [t for t in tokens[1:] if not re.fullmatch(r"[0-9a-f]{2}", t)]
            if tokens[0] == "00000000":
                mpi = []
                key["mpis"][label[0] if label else "?%d" % len(key["mpis"])] = mpi
            mpi.extend(data)
    return keys


def card_image(serial, keys, created):
    slot_of = {"S": 1, "EtEr": 2, "A": 3}
    lines = [
        "# An OpenPGP card of version 2.0 speaking T=1, with command chaining and",
        "# extended lengths, the three RSA 3072 subkeys of the sq key in",
        "# tests/data/card/rsa3k.pub with their fingerprints and creation times,",
        "# PW1 \"123456\" for several signatures, PW3 \"12345678\", Reset Code",
        "# \"resetit!\". Written by tests/interop/make-card-fixtures.py.",
        "atr 3B 8A 01 00 31 C5 73 C0 01 C0 00 90 00 9D",
        "do 4F " + spaced(serial),
        "do 5F52 00 31 C5 73 C0 01 C0 00 90 00",
        "do C0 7C 00 00 80 08 00 08 00 08 00",
        "do C1 01 0C 00 00 20 00",
        "do C2 01 0C 00 00 20 00",
        "do C3 01 0C 00 00 20 00",
        "do C4 01 20 20 20 03 03 03",
        "do 93 00 00 00",
        "pin 81 31 32 33 34 35 36",
        "pin 83 31 32 33 34 35 36 37 38",
        "pin RC 72 65 73 65 74 69 74 21",
    ]
    for key in keys:
        slot = slot_of.get(key["flags"])
        if not slot:
            continue
        m = key["mpis"]
        lines.append("key %d %s %s %s" % (slot, "".join(m["e"]), "".join(m["p"]), "".join(m["q"])))
        lines.append("do %s %s" % (["C7", "C8", "C9"][slot - 1], spaced(key["fpr"])))
        lines.append("do %s %s" % (["CE", "CF", "D0"][slot - 1], spaced("%08X" % created)))
    return "\n".join(lines) + "\n"


FACTORY = """\
# A factory-fresh OpenPGP card of version 2.0: no keys, no cardholder data,
# the factory PINs (PW1 "123456" for one signature, PW3 "12345678"), no
# Reset Code. Written by tests/interop/make-card-fixtures.py.
atr 3B 8A 01 00 31 C5 73 C0 01 C0 00 90 00 9D
do 4F D2 76 00 01 24 01 02 00 00 05 00 00 00 07 00 00
do 5F52 00 31 C5 73 C0 01 C0 00 90 00
do C0 7C 00 00 80 08 00 08 00 08 00
do C1 01 08 00 00 20 00
do C2 01 08 00 00 20 00
do C3 01 08 00 00 20 00
do C4 00 20 20 20 03 00 03
do 93 00 00 00
pin 81 31 32 33 34 35 36
pin 83 31 32 33 34 35 36 37 38
"""


def main():
    if peers.missing_peer("sq"):
        sys.exit(peers.missing_peer("sq"))
    with tempfile.TemporaryDirectory() as tmp:
        secret = os.path.join(tmp, "rsa3k.key")
        peers.sq("key", "generate", "--cipher-suite", "rsa3k", "--can-sign",
                 "--can-encrypt", "universal", "--can-authenticate", "--expires", "never",
                 "--creation-time", CREATED, "--userid", USER_ID, "--export", secret)
        dump = peers.sq("packet", "dump", "--mpis", secret).stdout.decode()
        keys = parse_dump(dump)
        created = int(subprocess.run(["date", "-u", "-d", "2026-01-01T00:00:00Z", "+%s"],
                                     capture_output=True, check=True).stdout)
        for name, serial in (("rsa3k-card-a.img", SERIAL_A), ("rsa3k-card-b.img", SERIAL_B)):
            with open(os.path.join(OUT, name), "w") as f:
                f.write(card_image(serial, keys, created))
            made(name, "the secret integers of the subkeys of `sq key generate --cipher-suite "
                 "rsa3k --can-sign --can-encrypt universal --can-authenticate --expires never "
                 "--creation-time %s` from `sq packet dump --mpis`, serial %s" % (CREATED, serial))
        pub = os.path.join(OUT, "rsa3k.pub")
        peers.sq("key", "extract-cert", "--binary", "--output", pub, secret)
        made("rsa3k.pub", "`sq key extract-cert --binary` of that key")
        subprocess.run([STUB_TOOL, SERIAL_A, pub, os.path.join(OUT, "rsa3k-stubs-a.sec")],
                       check=True)
        made("rsa3k-stubs-a.sec", "ovk_card_stub_tool %s rsa3k.pub: the primary key without "
             "secret parts, each subkey diverted to card A" % SERIAL_A)
        plain = os.path.join(OUT, "to-card.txt")
        with open(plain, "wb") as f:
            f.write(PLAINTEXT)
        made("to-card.txt", "the plaintext")
        peers.sq("encrypt", "--binary", "--recipient-cert", pub, "--output",
                 os.path.join(OUT, "to-card.pgp"), plain)
        made("to-card.pgp", "`sq encrypt --binary --recipient-cert rsa3k.pub to-card.txt`")
    with open(os.path.join(OUT, "openpgp-factory.img"), "w") as f:
        f.write(FACTORY)
    made("openpgp-factory.img", "written by hand in the script")
    with open(os.path.join(OUT, "MANIFEST-cards.txt"), "w") as f:
        f.write("Made by tests/interop/make-card-fixtures.py:\n")
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
