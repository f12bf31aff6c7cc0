"""What ovk encrypts, both peers decrypt with their default settings.

ovk runs in a home whose rings got the peers' keys through `ovk --import`
(js-alice.key made by OpenPGP.js, sq-carol.key made by sq). It encrypts to
one and several recipients, hidden ones and with --throw-keyids, with a
passphrase in every cipher the peers read, with ZIP, ZLIB and no
compression, armored and binary, from files and from standard input
(partial lengths), and to keys and a passphrase at once; `sq decrypt` and
OpenPGP.js must each give back the plaintext.
"""
import os
import sys
import unittest

import peers

sys.path.append(os.path.join(peers.SOURCE, "tests", "cli"))
import ovktest  # noqa: E402

DATA = os.path.join(peers.SOURCE, "tests", "data")
KEYS = {"alice": "interop/js-alice.key", "carol": "interop/sq-carol.key"}
PASS = "interop-pass"
# The ciphers of ovk each peer reads in its default settings: sq's standard
# policy refuses 3DES, OpenPGP.js has no Camellia.
CIPHERS_SQ = ["cast5", "blowfish", "aes", "aes192", "aes256", "twofish", "camellia128",
              "camellia192", "camellia256"]
CIPHERS_JS = ["3des", "cast5", "blowfish", "aes", "aes192", "aes256", "twofish"]


class EncryptInteropTest(ovktest.OvkTestCase):
    def setUp(self):
        if not os.path.isfile(ovktest.OVK):
            self.skipTest("ovk is not built (cmake --build build)")
        super().setUp()
        self.dir = os.path.join(self.home, "work")
        os.mkdir(self.dir)
        for k in KEYS.values():
            self.ovk("--import", os.path.join(DATA, k))
        self.plain = os.urandom(70000)
        self.plain_path = self.write_file(os.path.join(self.dir, "plain.bin"), self.plain)

    def ovk(self, *args, input=None):
        r = self.run_ovk("--batch", "--always-trust", *args, input=input)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r

    def encrypt(self, name, *args, stdin=False):
        """ovk's message of the plaintext, from the file or standard input."""
        out = os.path.join(self.dir, name)
        if stdin:
            self.ovk("--yes", "-o", out, *args, input=self.plain)
        else:
            self.ovk("--yes", "-o", out, *args, self.plain_path)
        return out

    def sq_decrypt(self, message, key=None, password=None):
        out = message + ".sq"
        if password is not None:
            peers.sq_with_password(["decrypt", "--output", out, message], password)
        else:
            peers.sq("decrypt", "--output", out, "--recipient-key", os.path.join(DATA, key),
                     message)
        got = self.read_file(out)
        os.unlink(out)
        return got

    def js_decrypt(self, message, key=None, password=None):
        out = message + ".js"
        args = ["decrypt", "--in", message, "--out", out]
        args += ["--key", os.path.join(DATA, key)] if key else ["--password", password]
        r = peers.openpgpjs(*args, check=False)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        got = self.read_file(out)
        os.unlink(out)
        return got

    def both_decrypt(self, message, password=None):
        """Each peer opens the message: with its own key, or the passphrase."""
        if password is None:
            self.assertEqual(self.sq_decrypt(message, key=KEYS["carol"]), self.plain)
            self.assertEqual(self.js_decrypt(message, key=KEYS["alice"]), self.plain)
        else:
            self.assertEqual(self.sq_decrypt(message, password=password), self.plain)
            self.assertEqual(self.js_decrypt(message, password=password), self.plain)

    def test_to_recipients(self):
        peers.require(self, "sq", "openpgpjs")
        rows = [
            # name, options
            ("both", ["-r", "alice", "-r", "carol"]),
            ("hidden", ["-R", "alice", "-R", "carol"]),
            ("mixed", ["-r", "carol", "-R", "alice"]),
            ("throw", ["--throw-keyids", "-r", "alice", "-r", "carol"]),
            ("zip", ["--compress-algo", "zip", "-r", "alice", "-r", "carol"]),
            ("zlib", ["--compress-algo", "zlib", "-r", "alice", "-r", "carol"]),
            ("none", ["-z", "0", "-r", "alice", "-r", "carol"]),
            ("armor", ["-a", "-r", "alice", "-r", "carol"]),
        ]
        for name, opts in rows:
            for stdin in (False, True):
                with self.subTest(case=name, stdin=stdin):
                    msg = self.encrypt(name + (".in" if stdin else ""), *opts, "-e", stdin=stdin)
                    self.both_decrypt(msg)

    def test_one_recipient_each(self):
        peers.require(self, "sq", "openpgpjs")
        msg = self.encrypt("carol", "-r", "carol", "-e")
        self.assertEqual(self.sq_decrypt(msg, key=KEYS["carol"]), self.plain)
        msg = self.encrypt("alice", "-r", "alice", "-e")
        self.assertEqual(self.js_decrypt(msg, key=KEYS["alice"]), self.plain)

    def test_symmetric_in_each_cipher(self):
        peers.require(self, "sq", "openpgpjs")
        for cipher in sorted(set(CIPHERS_SQ) | set(CIPHERS_JS)):
            for opts in ([], ["-a", "-z", "0"]):
                with self.subTest(cipher=cipher, opts=opts):
                    msg = self.encrypt("sym-" + cipher, "--passphrase", PASS, "--cipher-algo",
                                       cipher, *opts, "-c", stdin=bool(opts))
                    if cipher in CIPHERS_SQ:
                        self.assertEqual(self.sq_decrypt(msg, password=PASS), self.plain)
                    if cipher in CIPHERS_JS:
                        self.assertEqual(self.js_decrypt(msg, password=PASS), self.plain)

    def test_keys_and_passphrase_together(self):
        peers.require(self, "sq", "openpgpjs")
        for stdin in (False, True):
            with self.subTest(stdin=stdin):
                msg = self.encrypt("both-ways", "--passphrase", PASS, "-r", "alice", "-r",
                                   "carol", "-e", "-c", stdin=stdin)
                self.both_decrypt(msg)
                self.both_decrypt(msg, password=PASS)


if __name__ == "__main__":
    unittest.main()
