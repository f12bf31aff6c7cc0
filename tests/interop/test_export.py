"""The peers read what ovk's export writes: sq inspect, and OpenPGP.js
readKey, readPrivateKey and decryptKey, over public and secret exports,
binary and armored.

The keys come into a fresh home through `ovk --import` and leave it
through `ovk --export` and `ovk --export-secret-keys`.
"""
import os
import subprocess
import tempfile
import unittest

import peers

OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")
DATA = os.path.join(peers.SOURCE, "tests", "data")

READ_WITH_OPENPGPJS = r"""
const openpgp = require(process.env.OPENPGPJS);
const fs = require('fs');
(async () => {
  const [file, kind, armored, passphrase] = process.argv.slice(1);
  const data = fs.readFileSync(file);
  const arg = armored === '1' ? { armoredKeys: data.toString() } : { binaryKeys: data };
  const keys = kind === 'public' ? await openpgp.readKeys(arg) : await openpgp.readPrivateKeys(arg);
  for (const key of keys) {
    let k = key;
    if (kind !== 'public' && !k.isDecrypted()) k = await openpgp.decryptKey({ privateKey: k, passphrase });
    await k.verifyPrimaryKey();
    console.log(k.getFingerprint().toUpperCase() + ' ' + k.getUserIDs().join('|') +
                (kind === 'public' ? '' : ' decrypted=' + k.isDecrypted()));
  }
})().catch((e) => { console.error(e.message); process.exit(1); });
"""


def fixture(name):
    return os.path.join(DATA, name)


class ExportInteropTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(OVK):
            self.skipTest("ovk is not built (%s)" % OVK)
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def export(self, mode, armor, files, names=()):
        home = tempfile.mkdtemp(dir=self.tmp.name)
        env = dict(os.environ, ORVIKHOME=home)
        subprocess.run([OVK, "--batch", "-q", "--import", *files], capture_output=True,
                       check=True, env=env)
        command = "--export" if mode == "public" else "--export-secret-keys"
        p = subprocess.run([OVK, "--batch", *(["--armor"] if armor else []), command, *names],
                           capture_output=True, check=True, env=env)
        out = os.path.join(home, "exported")
        with open(out, "wb") as f:
            f.write(p.stdout)
        return out, p.stdout

    def test_sq_inspects_public_and_secret_exports(self):
        peers.require(self, "sq")
        certs = [fixture("interop/sq-carol.cert"), fixture("interop/js-alice.cert")]
        for armor in (0, 1):
            out, data = self.export("public", armor, certs)
            self.assertEqual(data.startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----"), bool(armor))
            text = peers.sq("inspect", out).stdout.decode()
            self.assertIn("Carol <carol@example.org>", text)
            self.assertIn("Alice <alice@example.org>", text)
            self.assertIn("5966E58B87510E82A2C1DEF33EDAB2FF64016B65", text)
            self.assertNotIn("Secret key", text)
        out, _ = self.export("secret", 1, [fixture("interop/sq-carol.key")])
        text = peers.sq("inspect", out).stdout.decode()
        self.assertIn("Transferable Secret Key", text)
        self.assertIn("Carol Two <carol@two.example>", text)

    def test_openpgpjs_reads_and_decrypts_exports(self):
        peers.require(self, "openpgpjs")
        env = dict(os.environ, OPENPGPJS=peers.openpgpjs_dir() or "")

        def js(path, kind, armor, passphrase=""):
            p = subprocess.run(["node", "-e", READ_WITH_OPENPGPJS, path, kind, str(armor), passphrase],
                               capture_output=True, env=env)
            self.assertEqual(p.returncode, 0, p.stderr.decode())
            return p.stdout.decode()

        out, _ = self.export("public", 0, [fixture("interop/js-alice.cert"), fixture("interop/sq-carol.cert")])
        text = js(out, "public", 0)
        self.assertIn("91A6ED63D3E5E3BE5C0B7A5B1535894107575039 Alice <alice@example.org>", text)
        self.assertIn("5966E58B87510E82A2C1DEF33EDAB2FF64016B65 Carol <carol@example.org>", text)
        out, _ = self.export("secret", 1, [fixture("interop/sq-dave-protected.key")])
        self.assertIn("A1AD6B72141095801AE20A60AB04224F55E92A85 Dave <dave@example.org> decrypted=true",
                      js(out, "secret", 1, "dave-pass"))
        out, _ = self.export("secret", 0, [fixture("interop/js-alice.key")])
        self.assertIn("decrypted=true", js(out, "secret", 0))

    def test_export_of_nothing_writes_nothing(self):
        _, data = self.export("public", 1, [fixture("interop/js-bob.cert")], ["nobody@example.org"])
        self.assertEqual(data, b"")


if __name__ == "__main__":
    unittest.main()
