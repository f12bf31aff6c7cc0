"""Signatures that ovk makes, as both peers read them.

ovk's key rings hold a key made by each peer (js-alice.key from
OpenPGP.js, sq-carol.key from sq, imported with `ovk --import`). ovk signs
inline, detached and clear, in text mode or not, compressed or not,
armored or binary, from a file and from standard input, and signs and
encrypts (to a key of the other peer, with a passphrase, or both); `sq verify` / `sq decrypt` and OpenPGP.js must
each find a good signature by the signing key, in their default settings,
and give back the data.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import peers

DATA = os.path.join(peers.SOURCE, "tests", "data", "interop")
OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")
PASSWORD = "sign-interop-pass"

# name -> (the key ovk signs with, the certificate the peers check with, the
# key ID sq names as signer: Carol signs with her signing subkey).
SIGNERS = {
    "alice": ("js-alice.key", "js-alice.cert", "1535894107575039"),
    "carol": ("sq-carol.key", "sq-carol.cert", "DF2A257C9B54884A"),
}

# (label, ovk options, kind): kind "inline", "detached" or "clear".
CASES = [
    ("inline", ["-s"], "inline"),
    ("inline uncompressed", ["-s", "-z", "0"], "inline"),
    ("inline zlib armored", ["-s", "-a", "--compress-algo", "zlib"], "inline"),
    ("inline text", ["-s", "--textmode"], "inline"),
    ("inline text armored", ["-s", "--textmode", "-a", "-z", "0"], "inline"),
    ("detached", ["-b"], "detached"),
    ("detached armored text", ["-b", "-a", "--textmode"], "detached"),
    ("clear", ["--clearsign"], "clear"),
]


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


class SignInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(OVK):
            raise unittest.SkipTest("ovk is not built (cmake --build build)")
        cls._dir = tempfile.TemporaryDirectory(prefix="ovk-sign-interop-")
        cls.dir = cls._dir.name
        cls.home = os.path.join(cls.dir, "home")
        os.mkdir(cls.home, 0o700)
        keys = [os.path.join(DATA, k) for k, _, _ in SIGNERS.values()]
        r = cls.ovk_run("--batch", "--import", *keys)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.decode(errors="replace"))
        cls.plain = read("plain.txt")

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    @classmethod
    def ovk_run(cls, *args, input=None):
        env = dict(os.environ, ORVIKHOME=cls.home)
        return subprocess.run([OVK, *args], input=input, capture_output=True, env=env,
                              timeout=120)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.dir)

    def tearDown(self):
        shutil.rmtree(self.work)

    def path(self, name, data=None):
        p = os.path.join(self.work, name)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def sign(self, signer, options, from_stdin, extra=()):
        """Signs plain.txt; returns the paths of the data and of ovk's output."""
        data = self.path("plain.txt", self.plain)
        out = self.path("signed")
        args = ["--batch", "--yes", "-u", signer, *extra, *options, "-o", out]
        if from_stdin:
            r = self.ovk_run(*args, input=self.plain)
        else:
            r = self.ovk_run(*args, data)
        self.assertEqual(r.returncode, 0, r.stderr)
        return data, out

    def check_sq(self, kind, data, signed, cert, keyid):
        args = ["verify", "--signer-cert", os.path.join(DATA, cert)]
        args += ["--detached", signed, data] if kind == "detached" else [signed]
        r = peers.sq(*args, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Good signature from " + keyid.encode(), r.stderr)
        self.assertIn(b"1 good signature.", r.stderr)
        return r.stdout

    def check_openpgpjs(self, kind, data, signed, cert):
        """OpenPGP.js's verification; the data it gives back (None when detached)."""
        args = ["verify", "--cert", os.path.join(DATA, cert)]
        out = self.path("js-out")
        args += ["--in", data, "--signature", signed] if kind == "detached" else \
            ["--in", signed, "--out", out]
        r = peers.openpgpjs(*args, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        if kind == "detached":
            return None
        with open(out, "rb") as f:
            return f.read()

    def test_signatures_verify_in_both_peers(self):
        peers.require(self, "sq", "openpgpjs")
        for signer, (_, cert, keyid) in SIGNERS.items():
            for label, options, kind in CASES:
                for from_stdin in (False, True):
                    with self.subTest(signer=signer, case=label, stdin=from_stdin):
                        data, signed = self.sign(signer, options, from_stdin)
                        sq_data = self.check_sq(kind, data, signed, cert, keyid)
                        js_data = self.check_openpgpjs(kind, data, signed, cert)
                        if kind == "inline" and "--textmode" not in options:
                            self.assertEqual(sq_data, self.plain)
                            self.assertEqual(js_data, self.plain)

    def test_clear_signed_long_lines_and_dashes_verify_in_both_peers(self):
        peers.require(self, "sq", "openpgpjs")
        text = b"-" + b"y" * 30000 + b"  \r\n- dash\nlast line without end"
        for signer, (_, cert, keyid) in SIGNERS.items():
            with self.subTest(signer=signer):
                out = self.path("clear.asc")
                r = self.ovk_run("--batch", "--yes", "-u", signer, "--clearsign", "-o", out,
                                 input=text)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.check_sq("clear", None, out, cert, keyid)
                self.check_openpgpjs("clear", None, out, cert)

    def ovk_with_password(self, *args):
        pwfile = self.path("pw", PASSWORD.encode())
        fd = os.open(pwfile, os.O_RDONLY)
        try:
            env = dict(os.environ, ORVIKHOME=self.home)
            r = subprocess.run([OVK, "--passphrase-fd", str(fd), *args], capture_output=True,
                               env=env, pass_fds=(fd,), timeout=120)
        finally:
            os.close(fd)
        self.assertEqual(r.returncode, 0, r.stderr)

    def check_sq_decrypt(self, signed, cert, keyid, key=None):
        args = ["decrypt", "--signer-cert", os.path.join(DATA, cert)]
        if key:
            r = peers.sq(*args, "--recipient-key", os.path.join(DATA, key), signed, check=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            shown = r.stderr
        else:
            shown = peers.sq_with_password([*args, signed], PASSWORD)
        self.assertIn(b"Good signature from " + keyid.encode(), shown)
        self.assertIn(b"1 good signature.", shown)

    def check_openpgpjs_decrypt(self, signed, cert, key=None):
        out = self.path("js-out")
        how = ["--key", os.path.join(DATA, key)] if key else ["--password", PASSWORD]
        r = peers.openpgpjs("decrypt", *how, "--cert", os.path.join(DATA, cert), "--in", signed,
                            "--out", out, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            return f.read()

    def test_signed_and_encrypted_messages_open_in_both_peers(self):
        peers.require(self, "sq", "openpgpjs")
        # (ovk command, recipient or None, how the peers open it: by the
        # recipient's key or the passphrase)
        commands = [(["-s", "-c"], None, "password"),
                    (["-s", "-e"], "other", "key"),
                    (["-s", "-e", "-c"], "other", "key"),
                    (["-s", "-e", "-c"], "other", "password")]
        variants = [[], ["-a", "-z", "0"], ["--textmode"]]
        for signer, (_, cert, keyid) in SIGNERS.items():
            other = "carol" if signer == "alice" else "alice"
            other_key = SIGNERS[other][0]
            for command, recipient, opened_by in commands:
                for variant in variants:
                    with self.subTest(signer=signer, command=command, variant=variant,
                                      opened_by=opened_by):
                        data = self.path("plain.txt", self.plain)
                        out = self.path("signed")
                        to = ["--trust-model", "always", "-r", other] if recipient else []
                        self.ovk_with_password("--batch", "--yes", "-u", signer, *to, *variant,
                                               *command, "-o", out, data)
                        key = other_key if opened_by == "key" else None
                        self.check_sq_decrypt(out, cert, keyid, key)
                        got = self.check_openpgpjs_decrypt(out, cert, key)
                        if "--textmode" not in variant:
                            self.assertEqual(got, self.plain)

if __name__ == "__main__":
    unittest.main()
