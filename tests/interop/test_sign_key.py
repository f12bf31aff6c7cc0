"""Key certification across implementations: what `ovk --sign-key` and
`--lsign-key` write is valid to OpenPGP.js and shows its class in `sq
packet dump`, and a certification made by `sq certify` checks good in ovk."""
import os
import subprocess
import tempfile
import unittest

import peers

OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")
DATA = os.path.join(peers.SOURCE, "tests", "data", "interop")
CAROL = "5966E58B87510E82A2C1DEF33EDAB2FF64016B65"


class SignKeyInteropTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(OVK):
            self.skipTest("ovk is not built (%s)" % OVK)
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.ovk("--batch", "--import", os.path.join(DATA, "js-alice.key"),
                 os.path.join(DATA, "sq-carol.cert"))

    def tearDown(self):
        self.tmp.cleanup()

    def ovk(self, *args, input=None):
        return subprocess.run([OVK, *args], input=input, capture_output=True, check=True,
                              env=dict(os.environ, ORVIKHOME=self.home))

    def certify(self, command):
        # Every user ID, then the one question per key.
        return self.ovk("--no-tty", "--command-fd", "0", "--status-fd", "2", "-u", "Alice",
                        command, CAROL, input=b"y\ny\n")

    def export_carol(self):
        path = os.path.join(self.home, "carol.pgp")
        with open(path, "wb") as f:
            f.write(self.ovk("--export", CAROL).stdout)
        return path

    def test_sign_key_certification_is_valid_to_both_peers(self):
        self.certify("--sign-key")
        carol = self.export_carol()
        peers.require(self, "sq")
        dump = peers.sq("packet", "dump", carol).stdout.decode()
        self.assertIn("Type: GenericCertification", dump)
        self.assertIn("Type: GenericCertification", dump)
        self.assertIn("Issuer: 1535894107575039", dump)
        peers.require(self, "openpgpjs")
        r = peers.openpgpjs("verify-cert", "--cert", carol, "--signer",
                            os.path.join(DATA, "js-alice.cert"), check=False)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_local_certifications_stay_home(self):
        self.certify("--lsign-key")
        checked = self.ovk("--check-sigs", CAROL).stdout.decode()
        self.assertIn("sig!  L      07575039", checked)
        # The export leaves local certifications out.
        peers.require(self, "sq")
        dump = peers.sq("packet", "dump", self.export_carol()).stdout.decode()
        self.assertNotIn("1535894107575039", dump)

    def test_sq_certification_checks_good_in_ovk(self):
        peers.require(self, "sq")
        certified = os.path.join(self.home, "certified.pgp")
        out = peers.sq("certify", os.path.join(DATA, "js-alice.key"),
                       os.path.join(DATA, "sq-carol.cert"), "Carol <carol@example.org>").stdout
        with open(certified, "wb") as f:
            f.write(out)
        self.ovk("--batch", "--import", certified)
        checked = self.ovk("--check-sigs", CAROL).stdout.decode()
        lines = [l for l in checked.splitlines() if "07575039" in l]
        self.assertTrue(lines, checked)
        self.assertTrue(all(l.startswith("sig!") for l in lines), checked)


if __name__ == "__main__":
    unittest.main()
