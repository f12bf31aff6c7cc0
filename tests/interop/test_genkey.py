"""The peers read the keys that `ovk --batch --gen-key` makes: sq inspect
and packet dump, OpenPGP.js readKey with its signature checks and
decryptKey; both encrypt to the new keys and ovk decrypts; sq signs with an
unprotected new key and both sq and ovk verify.

The keys: RSA 2048 with an RSA subkey (expiry, passphrase, preferences,
designated revoker, keyserver), RSA 3072 sign-only primary with an
encryption subkey and no passphrase (written through %pubring/%secring),
RSA 2048 sign-only without subkey, DSA 2048 with an Elgamal subkey.
"""
import os
import re
import subprocess
import tempfile
import unittest

import peers

OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")
REVOKER = "0123456789ABCDEF0123456789ABCDEF01234567"

PARAMS = """\
%echo RSA 2048 with subkey, everything set
Key-Type: RSA
Key-Length: 2048
Subkey-Type: RSA
Subkey-Length: 2048
Subkey-Usage: encrypt
Name-Real: Interop One
Name-Email: one@example.org
Expire-Date: 2y
Passphrase: pass one
Preferences: AES256 AES SHA512 SHA256 ZLIB Uncompressed
Revoker: 1:{revoker}
Keyserver: hkp://keys.example.org
Handle: one
%commit
Key-Type: RSA
Key-Length: 2048
Key-Usage: sign
Name-Real: Sign Only
Handle: signonly
%commit
Key-Type: DSA
Key-Length: 2048
Subkey-Type: ELG-E
Subkey-Length: 2048
Name-Real: Dsa Elgamal
Handle: dsa
%commit
%pubring {dir}/three.pub
%secring {dir}/three.sec
Key-Type: RSA
Key-Length: 3072
Key-Usage: sign
Subkey-Type: RSA
Subkey-Length: 3072
Subkey-Usage: encrypt
Name-Real: Interop Three
Name-Email: three@example.org
Handle: three
%commit
"""

# One line per key: fingerprint, algorithm and size of each key, the
# expiry of each key (seconds after creation, 0 never), the flags of each
# key, the digest of every self-signature, the preferences and whether the
# secret key unlocked.
INSPECT_WITH_OPENPGPJS = r"""
const openpgp = require(process.env.OPENPGPJS);
const fs = require('fs');
(async () => {
  const [certFile, keyFile, passphrase] = process.argv.slice(1);
  const key = await openpgp.readKey({ binaryKey: fs.readFileSync(certFile) });
  await key.verifyPrimaryKey();
  const user = await key.getPrimaryUser();
  const self = user.selfCertification;
  const keys = [key, ...key.subkeys];
  const out = { fpr: key.getFingerprint().toUpperCase(), keys: [], digests: [self.hashAlgorithm] };
  for (const k of keys) {
    const info = k.getAlgorithmInfo();
    let flags;
    if (k === key) flags = self.keyFlags[0];
    else {
      const binding = await k.verify();
      flags = binding.keyFlags[0];
      out.digests.push(binding.hashAlgorithm);
    }
    const exp = await (k === key ? key.getExpirationTime() : k.getExpirationTime());
    const created = k.getCreationTime().getTime() / 1000;
    out.keys.push([info.algorithm, info.bits, exp === Infinity ? 0 : exp.getTime() / 1000 - created, flags]);
  }
  out.prefs = [self.preferredSymmetricAlgorithms, self.preferredHashAlgorithms,
               self.preferredCompressionAlgorithms];
  if (keyFile) {
    let sk = await openpgp.readPrivateKey({ binaryKey: fs.readFileSync(keyFile) });
    if (!sk.isDecrypted()) sk = await openpgp.decryptKey({ privateKey: sk, passphrase });
    out.unlocked = sk.isDecrypted();
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e.message); process.exit(1); });
"""


class GenKeyInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.home = os.path.join(cls.dir, "home")
        os.mkdir(cls.home, 0o700)
        cls.env = dict(os.environ, ORVIKHOME=cls.home)
        params = os.path.join(cls.dir, "params")
        with open(params, "w") as f:
            f.write(PARAMS.format(revoker=REVOKER, dir=cls.dir))
        cls.ok = os.path.exists(OVK)
        if not cls.ok:
            return
        r = subprocess.run([OVK, "--batch", "--status-fd", "1", "--gen-key", params],
                           capture_output=True, env=cls.env)
        cls.gen = r
        cls.fpr = {}
        for m in re.finditer(rb"KEY_CREATED [BP] ([0-9A-F]{40}) (\w+)", r.stdout):
            cls.fpr[m.group(2).decode()] = m.group(1).decode()
        # Each key's certificate and secret key as files.
        for name, fpr in cls.fpr.items():
            if name == "three":
                continue
            for cmd, suffix in (("--export", "pub"), ("--export-secret-keys", "sec")):
                p = subprocess.run([OVK, "--batch", cmd, fpr], capture_output=True, env=cls.env,
                                   check=True)
                with open(cls.path(name, suffix), "wb") as f:
                    f.write(p.stdout)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name, suffix):
        return os.path.join(cls.dir, "%s.%s" % (name, suffix))

    def setUp(self):
        if not self.ok:
            self.skipTest("ovk is not built (%s)" % OVK)
        self.assertEqual(self.gen.returncode, 0, self.gen.stderr.decode())
        self.assertEqual(sorted(self.fpr), ["dsa", "one", "signonly", "three"], self.gen.stdout)

    def run_ovk(self, *args, input=None, home=None):
        env = dict(self.env, ORVIKHOME=home or self.home)
        return subprocess.run([OVK, "--batch", *args], input=input, capture_output=True, env=env)

    def test_sq_inspects_every_key(self):
        peers.require(self, "sq")
        rows = [
            ("one", [("RSA", 2048, "certification, signing, authentication, transport encryption, "
                      "data-at-rest encryption"),
                     ("RSA", 2048, "transport encryption, data-at-rest encryption")], True),
            ("signonly", [("RSA", 2048, "certification, signing")], False),
            ("dsa", [("DSA", 2048, "certification, signing, authentication"),
                     ("ElGamal", 2048, "transport encryption, data-at-rest encryption")], False),
            ("three", [("RSA", 3072, "certification, signing"),
                       ("RSA", 3072, "transport encryption, data-at-rest encryption")], False),
        ]
        for name, keys, expires in rows:
            with self.subTest(key=name):
                text = peers.sq("inspect", self.path(name, "pub")).stdout.decode()
                self.assertIn("Fingerprint: " + self.fpr[name], text)
                algos = re.findall(r"Public-key algo: (\S+)\n *Public-key size: (\d+) bits", text)
                self.assertEqual([(a, int(b)) for a, b in algos], [(a, b) for a, b, _ in keys], text)
                self.assertEqual(re.findall(r"Key flags: (.*)", text), [f for _, _, f in keys], text)
                self.assertEqual(text.count("(creation time + P730D)"), len(keys) if expires else 0,
                                 text)
                self.assertNotIn("Invalid", text)
                secret = peers.sq("inspect", self.path(name, "sec")).stdout.decode()
                self.assertIn("Transferable Secret Key", secret)

    def test_sq_reads_sha256_signatures_preferences_and_the_revoker(self):
        peers.require(self, "sq")
        for name in ("one", "signonly", "dsa", "three"):
            with self.subTest(key=name):
                dump = peers.sq("packet", "dump", self.path(name, "pub")).stdout.decode()
                digests = re.findall(r"Hash algo: (\S+)", dump)
                self.assertTrue(digests)
                self.assertEqual(set(digests), {"SHA256"}, dump)
        dump = peers.sq("packet", "dump", self.path("one", "pub")).stdout.decode()
        self.assertIn("Type: DirectKey", dump)
        self.assertIn("Revocation key: %s" % REVOKER, dump.replace(" (RSA)", ""))
        self.assertIn("Symmetric algo preferences: AES256, AES128", dump)
        self.assertIn("Hash preferences: SHA512, SHA256", dump)
        self.assertIn("Compression preferences: Zlib, Uncompressed", dump)
        self.assertIn("Preferred keyserver: hkp://keys.example.org", dump)
        # The signing primary's own key carries no back signature; an
        # encryption subkey needs none.
        self.assertNotIn("PrimaryKeyBinding", dump)

    def test_openpgpjs_reads_verifies_and_unlocks(self):
        peers.require(self, "openpgpjs")
        env = dict(os.environ, OPENPGPJS=peers.openpgpjs_dir() or "")
        import json
        two_years = 730 * 86400
        rows = [
            ("one", "pass one", [["rsaEncryptSign", 2048, two_years, 0x2F],
                                 ["rsaEncryptSign", 2048, two_years, 0x0C]],
             [[9, 7], [10, 8], [2, 0]]),
            ("signonly", "", [["rsaEncryptSign", 2048, 0, 0x03]], [[9, 8, 7, 3, 2], [8, 2, 9, 10, 11], [2, 1]]),
            ("dsa", "", [["dsa", 2048, 0, 0x23], ["elgamal", 2048, 0, 0x0C]], None),
        ]
        for name, passphrase, keys, prefs in rows:
            with self.subTest(key=name):
                p = subprocess.run(["node", "-e", INSPECT_WITH_OPENPGPJS, self.path(name, "pub"),
                                    self.path(name, "sec"), passphrase], capture_output=True,
                                   env=env)
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                got = json.loads(p.stdout)
                self.assertEqual(got["fpr"], self.fpr[name])
                self.assertEqual(got["keys"], keys)
                self.assertEqual(set(got["digests"]), {8})
                if prefs:
                    self.assertEqual(got["prefs"], prefs)
                self.assertTrue(got["unlocked"])
        # A wrong passphrase does not unlock.
        p = subprocess.run(["node", "-e", INSPECT_WITH_OPENPGPJS, self.path("one", "pub"),
                            self.path("one", "sec"), "pass two"], capture_output=True, env=env)
        self.assertNotEqual(p.returncode, 0)

    def test_peers_encrypt_to_the_new_keys_and_ovk_decrypts(self):
        plain = os.path.join(self.dir, "plain.txt")
        with open(plain, "wb") as f:
            f.write(b"to the new key\n" * 50)
        # "three" lives in its own ring files: a home of its own.
        home3 = os.path.join(self.dir, "home3")
        os.makedirs(home3, 0o700, exist_ok=True)
        r = self.run_ovk("--import", self.path("three", "pub"), self.path("three", "sec"), home=home3)
        self.assertEqual(r.returncode, 0, r.stderr)
        cases = [("one", self.path("one", "pub"), b"pass one\n", None),
                 ("three", self.path("three", "pub"), None, home3)]
        for name, cert, passphrase, home in cases:
            for peer in ("sq", "openpgpjs"):
                if peers.missing_peer(peer):
                    continue
                with self.subTest(key=name, peer=peer):
                    msg = os.path.join(self.dir, "%s-%s.pgp" % (name, peer))
                    if peer == "sq":
                        peers.sq("encrypt", "--binary", "--recipient-cert", cert, "--output", msg, plain)
                    else:
                        peers.openpgpjs("encrypt", "--to", cert, "--in", plain, "--out", msg)
                    out = msg + ".out"
                    args = ["--passphrase-fd", "0"] if passphrase else []
                    r = self.run_ovk(*args, "-o", out, "--decrypt", msg, input=passphrase,
                                     home=home)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(out, "rb") as f, open(plain, "rb") as g:
                        self.assertEqual(f.read(), g.read())
        peers.require(self, "sq", "openpgpjs")

    def test_sq_signs_with_an_unprotected_new_key(self):
        peers.require(self, "sq")
        plain = os.path.join(self.dir, "signed.txt")
        with open(plain, "wb") as f:
            f.write(b"signed by a key ovk made\n")
        sig = plain + ".sig"
        peers.sq("sign", "--detached", "--binary", "--signer-key", self.path("three", "sec"),
                 "--output", sig, plain)
        r = peers.sq("verify", "--signer-cert", self.path("three", "pub"), "--detached", sig, plain)
        self.assertIn(b"1 good signature", r.stderr)
        home3 = os.path.join(self.dir, "home-verify")
        os.makedirs(home3, 0o700, exist_ok=True)
        self.assertEqual(self.run_ovk("--import", self.path("three", "pub"), home=home3).returncode, 0)
        r = self.run_ovk("--status-fd", "1", "--verify", sig, plain, home=home3)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("VALIDSIG " + self.fpr["three"]).encode(), r.stdout)


if __name__ == "__main__":
    unittest.main()
