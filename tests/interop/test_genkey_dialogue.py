"""sq reads a key that the --gen-key dialogue made: the primary key, its
encryption subkey, the user ID and the validity, bound by signatures that
sq accepts, and the secret keys protected under the passphrase. The keys
have 2048 bits: sq's policy refuses smaller RSA keys."""
import os
import re
import subprocess
import tempfile
import unittest

import peers

OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")


class GenKeyDialogueInteropTest(unittest.TestCase):
    def test_sq_inspects_a_generated_key(self):
        peers.require(self, "sq")
        if not os.path.exists(OVK):
            self.skipTest("ovk is not built (%s)" % OVK)
        with tempfile.TemporaryDirectory() as home:
            os.chmod(home, 0o700)
            env = dict(os.environ, ORVIKHOME=home)
            answers = b"1\n2048\n1y\nCarla Example\ncarla@example.org\nfor sq\nsq-pass\n"
            r = subprocess.run([OVK, "--no-tty", "--status-fd", "1", "--command-fd", "0",
                                "--gen-key"], input=answers, capture_output=True, env=env,
                               timeout=300)
            created = [l.split() for l in r.stdout.decode().splitlines()
                       if l.startswith("[ORVIK:] KEY_CREATED ")]
            if not created and b"not supported" in r.stderr:
                self.skipTest("key creation is not part of this build")
            self.assertEqual(len(created), 1, r.stdout + r.stderr)
            fpr = created[0][3]

            public = peers.sq("inspect", os.path.join(home, "pubring.ovk")).stdout.decode()
            self.assertIn("OpenPGP Certificate.", public)
            self.assertIn("Fingerprint: " + fpr, public)
            self.assertIn("UserID: Carla Example (for sq) <carla@example.org>", public)
            self.assertEqual(public.count("Public-key size: 2048 bits"), 2, public)
            self.assertIn("Key flags: certification, signing", public)
            self.assertIn("Key flags: transport encryption, data-at-rest encryption", public)
            # A year from now, on both keys.
            self.assertEqual(len(re.findall(r"Expiration time: .*\(creation time \+ ", public)), 2,
                             public)
            self.assertNotIn("Invalid", public)

            secret = peers.sq("inspect", os.path.join(home, "secring.ovk")).stdout.decode()
            self.assertIn("Transferable Secret Key.", secret)
            self.assertEqual(secret.count("Secret key: Encrypted"), 2, secret)


if __name__ == "__main__":
    unittest.main()
