"""Keys made by `ovk --batch --gen-key` leave through export and come back
through import: the public export imports into a fresh home unchanged, and
the secret-subkeys export (the primary key's secret parts left out; only
protected keys are exported that way) still decrypts in sq what sq
encrypted to the new key."""
import os
import subprocess
import tempfile
import unittest

import peers

OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")

PARAMS = b"""\
Key-Type: RSA
Key-Length: 2048
Key-Usage: sign
Subkey-Type: RSA
Subkey-Length: 2048
Subkey-Usage: encrypt
Name-Real: Export Round
Name-Email: round@example.org
Passphrase: round trip
%commit
"""


class GeneratedKeyExportTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(OVK):
            self.skipTest("ovk is not built (%s)" % OVK)
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.home_dir("made")
        r = self.ovk(self.home, "--batch", "--status-fd", "1", "--gen-key", input=PARAMS)
        self.assertIn(b"KEY_CREATED B ", r.stdout, r.stderr)
        self.fpr = r.stdout.split(b"KEY_CREATED B ")[1].split()[0].decode()

    def tearDown(self):
        self.tmp.cleanup()

    def home_dir(self, name):
        path = os.path.join(self.tmp.name, name)
        os.mkdir(path, 0o700)
        return path

    def ovk(self, home, *args, input=None):
        return subprocess.run([OVK, *args], input=input, capture_output=True,
                              env=dict(os.environ, ORVIKHOME=home))

    def file(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_public_export_reimports_unchanged(self):
        exported = self.ovk(self.home, "--export", self.fpr).stdout
        self.assertTrue(exported)
        other = self.home_dir("other")
        r = self.ovk(other, "--batch", "--status-fd", "1", "--import",
                     self.file("pub.pgp", exported))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"IMPORT_OK 1 " + self.fpr.encode(), r.stdout)
        self.assertEqual(self.ovk(other, "--export", self.fpr).stdout, exported)
        # The same file again changes nothing.
        r = self.ovk(other, "--batch", "--status-fd", "1", "--import",
                     self.file("pub.pgp", exported))
        self.assertIn(b"IMPORT_OK 0 " + self.fpr.encode(), r.stdout)

    def test_secret_subkeys_export_decrypts_in_sq(self):
        peers.require(self, "sq")
        cert = self.file("cert.pgp", self.ovk(self.home, "--export", self.fpr).stdout)
        secret = self.ovk(self.home, "--batch", "--export-secret-subkeys", self.fpr).stdout
        self.assertTrue(secret)
        key = self.file("subkeys.pgp", secret)
        plain = self.file("plain.txt", b"for the subkey only\n")
        msg = os.path.join(self.tmp.name, "msg.pgp")
        peers.sq("encrypt", "--recipient-cert", cert, "--output", msg, plain)
        out_file = os.path.join(self.tmp.name, "out.txt")
        peers.sq_with_password(["decrypt", "--recipient-key", key, "--output", out_file, msg],
                               "round trip")
        with open(out_file, "rb") as f:
            self.assertEqual(f.read(), b"for the subkey only\n")
        # The export imports back into a fresh home as a secret key.
        other = self.home_dir("secret")
        r = self.ovk(other, "--batch", "--status-fd", "1", "--import", key)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"IMPORT_OK 17 " + self.fpr.encode(), r.stdout)


if __name__ == "__main__":
    unittest.main()
