"""Key signatures that ovk makes, as the peers read them.

ovk_keysig_tool writes new key blocks with ovk's self-signature writers
and a certification made by make_keysig_packet; sq's packet dump must
show every signature with the subpackets in ovk's order (the back
signature unhashed), sq and OpenPGP.js must accept the bindings and back
signature, and OpenPGP.js must find the certification valid.
"""
import os
import shutil
import tempfile
import unittest

import peers

DATA = os.path.join(peers.SOURCE, "tests", "data", "interop")
TOOL = os.environ.get("OVK_KEYSIG_TOOL",
                      os.path.join(peers.SOURCE, "build", "tests", "interop", "ovk_keysig_tool"))

CREATED = "Signature creation time: 2026-01-01 01:00:00 UTC"
PRIMARY_ISSUER = "Issuer: 1535894107575039"
DEFAULT_PREFS = [
    "Symmetric algo preferences: AES256, AES192, AES128, CAST5, TripleDES",
    "Hash preferences: SHA256, SHA1, SHA384, SHA512, SHA224",
    "Compression preferences: Zlib, Zip",
    "Features: MDC",
    "Keyserver preferences: no modify",
]


def selfsig(flags):
    return (["Version: 4", "Type: PositiveCertification", "Pk algo: RSA", "Hash algo: SHA256",
             "Hashed area:", CREATED, "Key flags: " + flags] + DEFAULT_PREFS +
            ["Unhashed area:", PRIMARY_ISSUER])


def binding(flags, embedded=()):
    return (["Version: 4", "Type: SubkeyBinding", "Pk algo: RSA", "Hash algo: SHA256",
             "Hashed area:", CREATED, "Key flags: " + flags, "Unhashed area:", PRIMARY_ISSUER] +
            list(embedded))


# sq's names of the key flags: C certify, S sign, Et/Er encrypt for transport
# and storage, A authenticate.
EXPECTED = {
    "default.pgp": [
        selfsig("CSEtErA"),
        binding("SEtErA", ["Embedded signature:", "Signature Packet", "Version: 4",
                           "Type: PrimaryKeyBinding", "Pk algo: RSA", "Hash algo: SHA256",
                           "Hashed area:", CREATED, "Unhashed area:", "Issuer: 630F3F73943EA195"]),
    ],
    "signonly.pgp": [selfsig("CS")],
    "elgamal.pgp": [selfsig("CS"), binding("EtEr")],
}


def old_packets(data):
    """(offset, header length, body length) of each old-format packet."""
    out, i = [], 0
    while i < len(data):
        lentype = data[i] & 3
        size = {0: 1, 1: 2, 2: 4}[lentype]
        length = int.from_bytes(data[i + 1:i + 1 + size], "big")
        out.append((i, 1 + size, length))
        i += 1 + size + length
    return out


def break_back_signature(data):
    """The key block with one bit flipped inside the signature value of
    the back signature embedded in its last packet (the binding)."""
    data = bytearray(data)
    start, header, _ = old_packets(data)[-1]
    body = start + header
    unhashed = body + 6 + int.from_bytes(data[body + 4:body + 6], "big")
    end = unhashed + 2 + int.from_bytes(data[unhashed:unhashed + 2], "big")
    data[end - 10] ^= 0x40  # the embedded signature ends the unhashed area
    return bytes(data)


def dumped_signatures(text):
    """The lines of each top-level signature packet of an sq packet dump,
    stripped, without the digest prefix and level lines."""
    sigs = []
    current = None
    for line in text.splitlines():
        if line.startswith("Signature Packet"):
            current = []
            sigs.append(current)
        elif line and not line.startswith(" "):
            current = None
        elif current is not None and line.strip():
            item = line.strip()
            if not item.startswith(("Digest prefix:", "Level:")):
                current.append(item)
    return sigs


class KeysigInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ovk-keysig-")
        if not os.path.exists(TOOL):
            raise unittest.SkipTest("ovk_keysig_tool is not built (%s)" % TOOL)
        peers.subprocess.run([TOOL, "selfsigs", os.path.join(DATA, "js-alice.key"),
                              os.path.join(DATA, "js-alice.cert"), cls.dir], check=True)
        peers.subprocess.run([TOOL, "certify", os.path.join(DATA, "js-alice.key"),
                              os.path.join(DATA, "js-bob.cert"), cls.out("bob-certified.pgp")],
                             check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def out(cls, name):
        return os.path.join(cls.dir, name)

    def test_sq_dump_shows_the_subpackets_in_order(self):
        peers.require(self, "sq")
        for name, expected in EXPECTED.items():
            with self.subTest(name=name):
                dump = peers.sq("packet", "dump", self.out(name)).stdout.decode()
                self.assertEqual(dumped_signatures(dump), expected, dump)

    def test_sq_accepts_the_bindings(self):
        peers.require(self, "sq")
        text = peers.sq("inspect", self.out("default.pgp")).stdout.decode()
        # sq lists a signing subkey only with a good binding and back signature.
        self.assertIn("Subkey: 50DDB46B4B4092892D77DF77630F3F73943EA195", text)
        self.assertIn("Key flags: signing, authentication, transport encryption, "
                      "data-at-rest encryption", text)
        self.assertIn("UserID: Keysig Default <default@example.org>", text)
        self.assertNotIn("Invalid", text)

    def test_a_broken_back_signature_is_refused(self):
        # The checks above can fail: with the back signature broken, sq drops
        # the subkey and OpenPGP.js signs with the primary key.
        with open(self.out("default.pgp"), "rb") as f:
            broken = break_back_signature(f.read())
        with open(self.out("broken.pgp"), "wb") as f:
            f.write(broken)
        if not peers.missing_peer("sq"):
            text = peers.sq("inspect", self.out("broken.pgp")).stdout.decode()
            self.assertNotIn("Subkey: 50DDB46B4B4092892D77DF77630F3F73943EA195", text)
            self.assertIn("Bad Signature", text)
        peers.require(self, "openpgpjs")
        out = peers.openpgpjs("check-key", "--cert", self.out("broken.pgp")).stdout.decode()
        self.assertEqual(out.strip(), "1535894107575039")

    def test_openpgpjs_signs_with_the_cross_certified_subkey(self):
        peers.require(self, "openpgpjs")
        for name, keyid in [("default.pgp", "630f3f73943ea195"), ("signonly.pgp", "1535894107575039")]:
            with self.subTest(name=name):
                out = peers.openpgpjs("check-key", "--cert", self.out(name)).stdout.decode()
                self.assertEqual(out.strip(), keyid)

    def test_openpgpjs_verifies_the_certification(self):
        peers.require(self, "openpgpjs")
        signer = os.path.join(DATA, "js-alice.cert")
        peers.openpgpjs("verify-cert", "--cert", self.out("bob-certified.pgp"), "--signer", signer)
        # The same check fails without the certification.
        failed = peers.openpgpjs("verify-cert", "--cert", os.path.join(DATA, "js-bob.cert"),
                                 "--signer", signer, check=False)
        self.assertNotEqual(failed.returncode, 0)
        peers.require(self, "sq")
        dump = peers.sq("packet", "dump", self.out("bob-certified.pgp")).stdout.decode()
        self.assertIn(["Version: 4", "Type: GenericCertification", "Pk algo: RSA",
                       "Hash algo: SHA256", "Hashed area:",
                       "Signature creation time: 2026-01-01 00:01:00 UTC", "Unhashed area:",
                       PRIMARY_ISSUER], dumped_signatures(dump))


if __name__ == "__main__":
    unittest.main()
