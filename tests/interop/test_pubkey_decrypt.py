"""Public-key encrypted messages written now by both peers decrypt in ovk.

sq and OpenPGP.js encrypt fresh random data to the fixture certificates
(RSA 2048, 3072 and 4096; one recipient and several, with and without
compression); ovk, run without a command in a home whose key rings hold
the fixture keys, must give back the same bytes.
"""
import os
import subprocess
import tempfile
import unittest

import peers

DATA = os.path.join(peers.SOURCE, "tests", "data")
OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")

CERTS = {"alice": "interop/js-alice.cert", "carol": "interop/sq-carol.cert",
         "erin": "seckey/js-erin.cert", "frank": "seckey/sq-frank.cert"}
KEYS = ["interop/js-alice.key", "interop/sq-carol.key", "seckey/js-erin-protected.key",
        "seckey/sq-frank-protected.key"]
PASSPHRASES = {"erin": "erin-pass", "frank": "frank-pass"}


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


class PubkeyDecryptInteropTest(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(OVK):
            self.skipTest("ovk is not built (cmake --build build)")
        self._dir = tempfile.TemporaryDirectory(prefix="ovk-interop-")
        self.dir = self._dir.name
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)
        with open(os.path.join(self.home, "pubring.ovk"), "wb") as f:
            for c in CERTS.values():
                f.write(read(c))
        with open(os.path.join(self.home, "secring.ovk"), "wb") as f:
            for k in KEYS:
                data = read(k)
                if data.startswith(b"-----BEGIN"):
                    data = self.ovk("--dearmor", input=data).stdout
                f.write(data)
        self.plain = os.urandom(3000)
        self.plain_path = self.file("plain.bin", self.plain)

    def tearDown(self):
        self._dir.cleanup()

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def ovk(self, *args, input=None, check=True):
        env = dict(os.environ, ORVIKHOME=self.home)
        r = subprocess.run([OVK, *args], input=input, capture_output=True, env=env, timeout=120)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r

    def decrypt(self, message, who):
        out = os.path.join(self.dir, "out.bin")
        if os.path.exists(out):
            os.remove(out)
        args = ["--batch", "--yes", "-o", out]
        if who in PASSPHRASES:
            args += ["--passphrase", PASSPHRASES[who]]
        self.ovk(*args, message)
        with open(out, "rb") as f:
            return f.read()

    def test_sq_messages(self):
        peers.require(self, "sq")
        for who in ("alice", "carol", "frank"):
            for compression in ("none", "zip"):
                with self.subTest(recipient=who, compression=compression):
                    msg = os.path.join(self.dir, "sq-%s-%s.pgp" % (who, compression))
                    peers.sq("encrypt", "--binary", "--compression", compression,
                             "--recipient-cert", os.path.join(DATA, CERTS[who]),
                             "--output", msg, self.plain_path)
                    self.assertEqual(self.decrypt(msg, who), self.plain)
        msg = os.path.join(self.dir, "sq-several.pgp")
        peers.sq("encrypt", "--binary", "--recipient-cert", os.path.join(DATA, CERTS["frank"]),
                 "--recipient-cert", os.path.join(DATA, CERTS["alice"]), "--output", msg,
                 self.plain_path)
        self.assertEqual(self.decrypt(msg, "frank"), self.plain)

    def test_openpgpjs_messages(self):
        peers.require(self, "openpgpjs")
        for who in ("alice", "carol", "erin"):
            for compression in (None, "zlib"):
                with self.subTest(recipient=who, compression=compression):
                    msg = os.path.join(self.dir, "js-%s-%s.pgp" % (who, compression))
                    args = ["encrypt", "--to", os.path.join(DATA, CERTS[who]),
                            "--in", self.plain_path, "--out", msg]
                    if compression:
                        args += ["--compress", compression]
                    peers.openpgpjs(*args)
                    self.assertEqual(self.decrypt(msg, who), self.plain)
        msg = os.path.join(self.dir, "js-several.pgp")
        peers.openpgpjs("encrypt", "--to", os.path.join(DATA, CERTS["carol"]),
                        "--to", os.path.join(DATA, CERTS["erin"]), "--in", self.plain_path,
                        "--out", msg)
        self.assertEqual(self.decrypt(msg, "carol"), self.plain)


if __name__ == "__main__":
    unittest.main()
