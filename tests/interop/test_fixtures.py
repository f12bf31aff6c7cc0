"""The committed interop fixtures are what MANIFEST.txt says they are.

Each peer reads what the other made: sq dumps every file, OpenPGP.js and
sq check the signatures and decrypt the messages back to the plaintext.
"""
import os
import unittest

import peers

DATA = os.path.join(peers.SOURCE, "tests", "data", "interop")


def data(name):
    return os.path.join(DATA, name)


def plaintext(name):
    with open(data(name), "rb") as f:
        return f.read()


class FixturesTest(unittest.TestCase):
    def test_manifest_lists_every_file(self):
        listed = set()
        with open(data("MANIFEST.txt")) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    listed.add(line.split(":", 1)[0])
        self.assertEqual(listed, set(os.listdir(DATA)) - {"MANIFEST.txt"})

    def test_sq_reads_every_file(self):
        peers.require(self, "sq")
        for name in sorted(os.listdir(DATA)):
            if name.endswith((".pgp", ".asc", ".sig", ".key", ".cert", ".rev")):
                with self.subTest(name=name):
                    peers.sq("packet", "dump", data(name))

    def test_openpgpjs_verifies_the_signed_messages(self):
        peers.require(self, "openpgpjs")
        cases = [
            ("js-signed.pgp", "js-alice.cert", None, "plain.txt"),
            ("js-signed-zip.pgp", "js-alice.cert", None, "plain.txt"),
            ("js-signed-zlib.pgp", "js-alice.cert", None, "plain.txt"),
            ("js-signed-partial.pgp", "js-alice.cert", None, "large.bin"),
            ("sq-signed.pgp", "sq-carol.cert", None, "plain.txt"),
            ("sq-signed-large.pgp", "sq-carol.cert", None, "large.bin"),
            ("js-detached.sig", "js-bob.cert", "plain.txt", None),
            ("sq-detached.asc", "sq-carol.cert", "plain.txt", None),
            ("js-clearsigned.asc", "js-alice.cert", None, None),
            ("sq-clearsigned.asc", "sq-carol.cert", None, None),
        ]
        out = os.path.join(os.environ.get("TMPDIR", "/tmp"), "ovk-interop-%d.out" % os.getpid())
        try:
            for message, cert, signed, expected in cases:
                with self.subTest(message=message):
                    if signed:
                        peers.openpgpjs("verify", "--cert", data(cert), "--in", data(signed),
                                        "--signature", data(message))
                        continue
                    peers.openpgpjs("verify", "--cert", data(cert), "--in", data(message), "--out", out)
                    if expected:
                        with open(out, "rb") as f:
                            self.assertEqual(f.read(), plaintext(expected))
        finally:
            if os.path.exists(out):
                os.remove(out)

    def test_the_encrypted_messages_decrypt_to_their_plaintext(self):
        peers.require(self, "openpgpjs", "sq")
        password = "interop-pass"
        out = os.path.join(os.environ.get("TMPDIR", "/tmp"), "ovk-interop-%d.out" % os.getpid())
        try:
            for name in sorted(os.listdir(DATA)):
                if not name.startswith(("js-sym-", "sq-sym")):
                    continue
                with self.subTest(name=name):
                    peers.openpgpjs("decrypt", "--password", password, "--in", data(name), "--out", out)
                    with open(out, "rb") as f:
                        expected = "large.bin" if "partial" in name else "plain.txt"
                        self.assertEqual(f.read(), plaintext(expected))
            for message, key, passphrase, expected in [
                ("js-enc-alice.pgp", "js-alice.key", None, "plain.txt"),
                ("sq-enc-alice-zip.pgp", "js-alice.key", None, "plain.txt"),
                ("sq-enc-alice-zlib.pgp", "js-alice.key", None, "plain.txt"),
            ]:
                with self.subTest(name=message):
                    args = ["decrypt", "--key", data(key), "--in", data(message), "--out", out]
                    if passphrase:
                        args += ["--passphrase", passphrase]
                    peers.openpgpjs(*args)
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), plaintext(expected))
            for message, key, expected in [
                ("js-enc-sign-carol.asc", "sq-carol.key", "plain.txt"),
            ]:
                with self.subTest(name=message):
                    result = peers.sq("decrypt", "--recipient-key", data(key), data(message))
                    self.assertEqual(result.stdout, plaintext(expected))
        finally:
            if os.path.exists(out):
                os.remove(out)


if __name__ == "__main__":
    unittest.main()
