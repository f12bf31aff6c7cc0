"""Encrypted data with a known session key, both ways.

ovk's encrypted packets (written by the test program ovk_packet_tool, a
binary literal packet inside) must decrypt in sq and OpenPGP.js with the
session key alone, for every cipher each peer offers, with known and
partial lengths; and the peers' password-encrypted fixtures must decrypt
in ovk with the session keys extract-session-keys.py took from them.
"""
import os
import subprocess
import tempfile
import unittest
import zlib

import peers

DATA = os.path.join(peers.SOURCE, "tests", "data", "interop")
TOOL = os.environ.get("OVK_PACKET_TOOL",
                      os.path.join(peers.SOURCE, "build", "tests", "interop", "ovk_packet_tool"))

# Cipher id, key bytes, and the peers that offer it: sq's policy refuses
# 3DES, OpenPGP.js has no Camellia.
CIPHERS = [
    (2, 24, ("openpgpjs",)),
    (3, 16, ("sq", "openpgpjs")),
    (4, 16, ("sq", "openpgpjs")),
    (7, 16, ("sq", "openpgpjs")),
    (8, 24, ("sq", "openpgpjs")),
    (9, 32, ("sq", "openpgpjs")),
    (10, 32, ("sq", "openpgpjs")),
    (11, 16, ("sq",)),
    (12, 24, ("sq",)),
    (13, 32, ("sq",)),
]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tool(*args):
    if not os.path.isfile(TOOL):
        raise unittest.SkipTest("ovk_packet_tool is not built (cmake --build build)")
    return subprocess.run([TOOL, *args], capture_output=True, check=True)


def packet(stream):
    """(tag, body, rest) of the first packet of a stream; new-format headers
    only, partial body chunks joined."""
    tag = stream[0] & 0x3F
    at = 1
    body = b""
    while True:
        n = stream[at]
        if n < 192:
            length, at = n, at + 1
        elif n < 224:
            length, at = ((n - 192) << 8) + stream[at + 1] + 192, at + 2
        elif n == 255:
            length, at = int.from_bytes(stream[at + 1:at + 5], "big"), at + 5
        else:
            body += stream[at + 1:at + 1 + (1 << (n & 0x1F))]
            at += 1 + (1 << (n & 0x1F))
            continue
        return tag, body + stream[at:at + length], stream[at + length:]


def literal_data(stream):
    """The data of the literal packet in a decrypted stream, decompressing a
    compressed packet (ZIP or ZLIB) first."""
    tag, body, _ = packet(stream)
    if tag == 8:
        inflate = zlib.decompressobj(-15 if body[0] == 1 else 15)
        tag, body, _ = packet(inflate.decompress(body[1:]))
    assert tag == 11, "no literal packet"
    namelen = body[1]
    return body[2 + namelen + 4:]


class SessionKeyInterop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_ovk_packets_decrypt_in_the_peers(self):
        peers.require(self, "sq", "openpgpjs")
        plain = os.path.join(DATA, "large.bin")
        expect = read(plain)
        for algo, keylen, offered in CIPHERS:
            key = os.urandom(keylen).hex().upper()
            for known in ("0", "1"):
                with self.subTest(cipher=algo, known_length=known):
                    enc = self.path("ovk-%d-%s.pgp" % (algo, known))
                    tool("encrypt", str(algo), key, "1", known, plain, enc)
                    if "sq" in offered:
                        out = peers.sq("decrypt", "--session-key", "%d:%s" % (algo, key), enc)
                        self.assertEqual(out.stdout, expect)
                    if "openpgpjs" in offered:
                        out = self.path("js-%d-%s.out" % (algo, known))
                        peers.openpgpjs("decrypt", "--session-key", "%d:%s" % (algo, key),
                                        "--in", enc, "--out", out)
                        self.assertEqual(read(out), expect)

    def test_ovk_packets_without_mdc_decrypt_in_openpgpjs(self):
        # sq's policy refuses type 9 outright; OpenPGP.js reads it on request.
        peers.require(self, "openpgpjs")
        plain = os.path.join(DATA, "plain.txt")
        key = os.urandom(16).hex()
        for known in ("0", "1"):
            enc = self.path("ovk-sed-%s.pgp" % known)
            tool("encrypt", "7", key, "0", known, plain, enc)
            self.assertIn(read(enc)[0], (0xC9, 0xA4, 0xA5, 0xA6))
            out = self.path("js-sed-%s.out" % known)
            peers.openpgpjs("decrypt", "--allow-unauthenticated", "--session-key", "7:" + key,
                            "--in", enc, "--out", out)
            self.assertEqual(read(out), read(plain))
            # Without the request OpenPGP.js refuses it.
            failed = peers.openpgpjs("decrypt", "--session-key", "7:" + key, "--in", enc,
                                     "--out", out, check=False)
            self.assertNotEqual(failed.returncode, 0)

    def test_peer_fixtures_decrypt_in_ovk(self):
        with open(os.path.join(peers.SOURCE, "tests", "data", "session-keys",
                               "peer-fixtures.txt")) as f:
            rows = [line.split() for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(len(rows), 9)
        for name, algo, key in rows:
            # The partial-length fixture holds large.bin, the others plain.txt.
            expect = read(os.path.join(DATA, "large.bin" if "partial" in name else "plain.txt"))
            with self.subTest(fixture=name):
                raw = self.path(name + ".raw")
                tool("decrypt", algo, key, os.path.join(DATA, name), raw, "raw")
                self.assertEqual(literal_data(read(raw)), expect)
                # A wrong key fails the MDC (or the packets inside it).
                bad = ("0" if key[0] != "0" else "1") + key[1:]
                failed = subprocess.run([TOOL, "decrypt", algo, bad, os.path.join(DATA, name),
                                         raw, "raw"], capture_output=True)
                self.assertNotEqual(failed.returncode, 0)


if __name__ == "__main__":
    unittest.main()
