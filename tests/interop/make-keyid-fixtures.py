#!/usr/bin/env python3
"""Makes the key ID and fingerprint fixtures under tests/data/openpgp/keyid/.

Run by hand (python3 tests/interop/make-keyid-fixtures.py); the files are
committed. keyids.txt holds one line per key packet and source:

    <source> <file> <index> <fingerprint> <key ID>

where <index> counts the key packets (primary keys and subkeys, public or
secret) of the file from 0. "sq" lines come from `sq packet dump` and
"openpgpjs" lines from OpenPGP.js over the binary keys of
tests/data/interop/; the two must agree. No peer reads version 3 keys, so
v3-rsa.pgp is made here from fixed numbers, and its "python" lines are
computed here with hashlib: the key ID is the low 64 bits of the modulus,
the fingerprint the MD5 of the magnitudes of modulus and exponent. Every
run makes the same files.
"""
import hashlib
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

INTEROP = os.path.join(peers.SOURCE, "tests", "data", "interop")
OUT = os.path.join(peers.SOURCE, "tests", "data", "openpgp", "keyid")
KEYS = ["js-alice.cert", "js-bob.cert", "sq-carol.cert", "sq-dave.cert",
        "js-alice.key", "js-bob-protected.key"]

JS = r"""
const openpgp = require(process.env.OPENPGPJS);
const fs = require('fs');
(async () => {
  const key = await openpgp.readKey({ binaryKey: new Uint8Array(fs.readFileSync(process.argv[1])) });
  for (const k of [key, ...key.subkeys])
    console.log(k.getFingerprint().toUpperCase(), k.getKeyID().toHex().toUpperCase());
})().catch((e) => { console.error(e); process.exit(1); });
"""


def sq_keys(path):
    out = peers.sq("packet", "dump", path).stdout.decode()
    fprs = re.findall(r"^\s+Fingerprint: ([0-9A-F]+)$", out, re.M)
    keyids = re.findall(r"^\s+KeyID: ([0-9A-F]+)$", out, re.M)
    assert len(fprs) == len(keyids) and fprs, path
    return list(zip(fprs, keyids))


def openpgpjs_keys(path):
    env = dict(os.environ, OPENPGPJS=peers.openpgpjs_dir())
    out = subprocess.run(["node", "-e", JS, path], capture_output=True, check=True, env=env)
    return [tuple(line.split()) for line in out.stdout.decode().splitlines()]


def mpi(value):
    magnitude = value.to_bytes((value.bit_length() + 7) // 8, "big")
    return value.bit_length().to_bytes(2, "big") + magnitude, magnitude


# Version 3 RSA public keys: (version, algorithm, created, validity days,
# modulus, exponent). The first modulus ends in the bytes 01 to 08; the
# second has a bit length that is not a multiple of 8 and a 2-bit exponent;
# the third is a version 2 packet of the encrypt-only id.
V3_KEYS = [
    (3, 1, 0x3A000000, 0,
     int.from_bytes(bytes([0xC5]) + bytes((i * 37 + 11) & 0xFF for i in range(119))
                    + bytes(range(1, 9)), "big"), 65537),
    (3, 3, 0x36000000, 365, (5 << 512) | (0x1234567 * 0x9E3779B97F4A7C15) | 1, 3),
    (2, 2, 0x30000000, 10, (1 << 767) + 0xFEDCBA9876543211, 17),
]


def v3_packets():
    data = b""
    lines = []
    for index, (version, algo, created, days, n, e) in enumerate(V3_KEYS):
        n_wire, n_mag = mpi(n)
        e_wire, e_mag = mpi(e)
        body = (bytes([version]) + created.to_bytes(4, "big") + days.to_bytes(2, "big")
                + bytes([algo]) + n_wire + e_wire)
        # Old format, tag 6, two-byte length: the header is the 0x99 and
        # length that the canonical hashing puts in front of the body.
        data += bytes([0x99]) + len(body).to_bytes(2, "big") + body
        fpr = hashlib.md5(n_mag + e_mag).hexdigest().upper()
        keyid = "%016X" % (n & 0xFFFFFFFFFFFFFFFF)
        lines.append("python v3-rsa.pgp %d %s %s" % (index, fpr, keyid))
    return data, lines


def main():
    reason = peers.missing_peer("sq", "openpgpjs")
    if reason:
        sys.exit("make-keyid-fixtures: " + reason)
    version = peers.sq("--version").stdout.decode().split()[1]
    lines = ["# Made by tests/interop/make-keyid-fixtures.py with sq %s and OpenPGP.js %s."
             % (version, peers.OPENPGPJS_VERSION),
             "# source file index fingerprint keyid"]
    for name in KEYS:
        path = os.path.join(INTEROP, name)
        from_sq = sq_keys(path)
        from_js = openpgpjs_keys(path)
        if from_sq != from_js:
            sys.exit("make-keyid-fixtures: the peers disagree on %s: %s / %s"
                     % (name, from_sq, from_js))
        for source, keys in (("sq", from_sq), ("openpgpjs", from_js)):
            for index, (fpr, keyid) in enumerate(keys):
                lines.append("%s %s %d %s %s" % (source, name, index, fpr, keyid))
    data, v3_lines = v3_packets()
    lines += v3_lines
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "v3-rsa.pgp"), "wb") as f:
        f.write(data)
    with open(os.path.join(OUT, "keyids.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
