"""The peers read what the key editor adds and revokes, after `ovk --export`:
a revoked user ID and subkey, an added user ID, a signing subkey with its
back signature, a designated revoker and a photo ID, checked by
`sq inspect` / `sq packet dump` and by OpenPGP.js (readKey, isRevoked,
getSigningKey)."""
import json
import os
import subprocess
import tempfile
import unittest

import peers

OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")
DATA = os.path.join(peers.SOURCE, "tests", "data")
ERIN = "FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415"
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"x" * 90

# What OpenPGP.js reads of a certificate: one JSON object.
KEYSTATE_JS = r"""
const fs = require('fs');
const openpgp = require(process.env.OPENPGPJS);
(async () => {
  const key = await openpgp.readKey({ binaryKey: new Uint8Array(fs.readFileSync(process.argv[1])) });
  // verify() refuses what is revoked (or not validly bound).
  const valid = (x) => x.verify().then(() => true, () => false);
  const out = { revoked: await key.isRevoked(), users: [], subkeys: [], revokers: [] };
  for (const u of key.users) {
    out.users.push([u.userID ? u.userID.userID : 'attribute', await valid(u)]);
  }
  for (const s of key.subkeys) out.subkeys.push([s.getKeyID().toHex(), await valid(s)]);
  for (const d of key.directSignatures) {
    if (d.revocationKeyFingerprint) {
      out.revokers.push(Buffer.from(d.revocationKeyFingerprint).toString('hex').toUpperCase());
    }
  }
  const now = new Date();
  const signing = await key.getSigningKey(null, now).catch(() => null);
  out.signing = signing ? signing.getKeyID().toHex() : null;
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e.message); process.exit(1); });
"""


class EditKeyInteropTest(unittest.TestCase):
    def setUp(self):
        self._home = tempfile.TemporaryDirectory(prefix="ovk-interop-")
        self.home = self._home.name
        os.chmod(self.home, 0o700)

    def tearDown(self):
        self._home.cleanup()

    def ovk(self, *args, stdin=None):
        env = dict(os.environ, ORVIKHOME=self.home, TZ="UTC")
        return subprocess.run([OVK, *args], input=stdin, capture_output=True, env=env,
                              timeout=120)

    def edit(self, key, answers, *opts):
        r = self.ovk("--no-tty", "--command-fd", "0", *opts, "--edit-key", key,
                     stdin=b"\n".join(answers) + b"\n")
        self.assertNotIn(b"bug", r.stderr)
        return r

    def exported(self):
        r = self.ovk("--export", ERIN)
        self.assertEqual(r.returncode, 0, r.stderr)
        path = os.path.join(self.home, "erin.pgp")
        with open(path, "wb") as f:
            f.write(r.stdout)
        return path

    def test_revocations_and_additions_are_read_by_the_peers(self):
        peers.require(self, "sq", "openpgpjs")
        for name in ("import/sq-erin.key", "import/js-grace.cert"):
            self.assertEqual(self.ovk("--batch", "--import", os.path.join(DATA, name)).returncode, 0)
        photo = os.path.join(self.home, "me.jpg")
        with open(photo, "wb") as f:
            f.write(JPEG)
        # Revoke Erin Two and the encryption subkey; add a name, a photo, a
        # revoker and a signing subkey (RSA 2048, the smallest OpenPGP.js takes,
        # with its back signature).
        r = self.edit(ERIN, [b"uid 2", b"revuid", b"y", b"4", b"", b"y", b"uid 0",
                             b"key 2", b"revkey", b"y", b"2", b"", b"y", b"key 0",
                             b"adduid", b"Erin New", b"new@example.org", b"", b"o",
                             b"addphoto " + photo.encode(),
                             b"addrevoker", b"Grace", b"y",
                             b"addkey", b"4", b"2048", b"0", b"save"])
        self.assertEqual(r.returncode, 0, r.stderr)
        path = self.exported()

        inspect = peers.sq("inspect", path).stdout.decode()
        self.assertIn("Erin New <new@example.org>", inspect)
        self.assertRegex(inspect, r"Erin Two <erin@two.example>\n\s+Revoked")
        dump = peers.sq("packet", "dump", path).stdout.decode()
        self.assertIn("Type: SubkeyRevocation", dump)
        self.assertIn("Type: CertificationRevocation", dump)
        self.assertIn("User Attribute Packet", dump)
        self.assertIn("Revocation key: ", dump)
        self.assertEqual(dump.count("Embedded signature"), 2)

        env = dict(os.environ, OPENPGPJS=peers.openpgpjs_dir())
        p = subprocess.run(["node", "-e", KEYSTATE_JS, path], capture_output=True, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        state = json.loads(p.stdout)
        self.assertFalse(state["revoked"])
        users = dict((u, ok) for u, ok in state["users"] if u != "attribute")
        self.assertEqual(users, {"Erin <erin@example.org>": True,
                                 "Erin Two <erin@two.example>": False,
                                 "Erin New <new@example.org>": True})
        self.assertIn(["attribute", True], state["users"])
        subs = dict((k.upper(), ok) for k, ok in state["subkeys"])
        self.assertFalse(subs["814207779B18854C"])
        self.assertEqual(sum(1 for ok in subs.values() if not ok), 1)
        self.assertEqual(len(subs), 4)
        self.assertEqual(len(state["revokers"]), 1)
        # The new signing subkey is the newest one that signs, and usable.
        self.assertIsNotNone(state["signing"])
        self.assertNotEqual(state["signing"].upper(), "15621FB38E7EB2E1")

        # Then the whole key.
        r = self.edit(ERIN, [b"revkey", b"y", b"0", b"", b"y", b"save"])
        self.assertEqual(r.returncode, 0, r.stderr)
        path = self.exported()
        self.assertIn("Revoked", peers.sq("inspect", path).stdout.decode())
        p = subprocess.run(["node", "-e", KEYSTATE_JS, path], capture_output=True, env=env)
        self.assertTrue(json.loads(p.stdout)["revoked"])


if __name__ == "__main__":
    unittest.main()
