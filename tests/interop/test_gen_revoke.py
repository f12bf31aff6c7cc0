"""The peers read ovk's revocation certificates: `sq inspect` of the key
with the certificate appended shows it revoked with ovk's reason, and
OpenPGP.js revokeKey with the certificate makes the key revoked."""
import os
import subprocess
import tempfile
import unittest

import peers

OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")
DATA = os.path.join(peers.SOURCE, "tests", "data")

REVOKE_WITH_OPENPGPJS = r"""
const openpgp = require(process.env.OPENPGPJS);
const fs = require('fs');
(async () => {
  const [keyFile, certFile] = process.argv.slice(1);
  const key = await openpgp.readKey({ binaryKey: fs.readFileSync(keyFile) });
  const before = await key.isRevoked();
  const { publicKey } = await openpgp.revokeKey({
    key, revocationCertificate: fs.readFileSync(certFile).toString(), format: 'object' });
  console.log('before=' + before + ' after=' + (await publicKey.isRevoked()));
})().catch((e) => { console.error(e.message); process.exit(1); });
"""


class GenRevokeInteropTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(OVK):
            self.skipTest("ovk is not built (%s)" % OVK)
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.env = dict(os.environ, ORVIKHOME=self.home)
        self.ovk("--batch", "--import", os.path.join(DATA, "interop", "sq-carol.key"))
        self.key = os.path.join(self.home, "carol.pgp")
        with open(self.key, "wb") as f:
            f.write(self.ovk("--export", "Carol").stdout)
        self.cert = os.path.join(self.home, "cert.asc")
        self.ovk("--no-tty", "--command-fd", "0", "-o", self.cert, "--gen-revoke", "Carol",
                 input=b"y\n3\nmoved to a new key\n\ny\n")

    def tearDown(self):
        self.tmp.cleanup()

    def ovk(self, *args, input=None):
        return subprocess.run([OVK, *args], input=input, capture_output=True, check=True,
                              env=self.env)

    def test_sq_sees_the_key_revoked(self):
        peers.require(self, "sq")
        dearmored = peers.sq("dearmor", self.cert).stdout
        both = os.path.join(self.home, "both.pgp")
        with open(self.key, "rb") as f, open(both, "wb") as out:
            out.write(f.read() + dearmored)
        text = peers.sq("inspect", both).stdout.decode()
        self.assertIn("Revoked:", text)
        self.assertIn("Key is retired and no longer used", text)
        self.assertIn('Message: "moved to a new key"', text)

    def test_openpgpjs_revokes_the_key_with_the_certificate(self):
        peers.require(self, "openpgpjs")
        env = dict(os.environ, OPENPGPJS=peers.openpgpjs_dir() or "")
        p = subprocess.run(["node", "-e", REVOKE_WITH_OPENPGPJS, self.key, self.cert],
                           capture_output=True, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.decode().strip(), "before=false after=true")


if __name__ == "__main__":
    unittest.main()
