"""The encryption commands through the real binary: --encrypt, --symmetric,
both together, --store and --encrypt-files; their status lines, output
files, exit codes and the failures that must leave no output behind."""
import os
import unittest

from ovktest import OvkTestCase

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
KEYS = ["interop/js-alice.key", "interop/sq-carol.key"]


class EncryptTest(OvkTestCase):
    def setUp(self):
        super().setUp()
        for k in KEYS:
            r = self.run_ovk("--batch", "--import", os.path.join(DATA, k))
            self.assertEqual(r.returncode, 0, r.stderr)
        self.work = os.path.join(self.home, "work")
        os.mkdir(self.work)
        self.plain = os.urandom(5000)
        self.input = self.file("in.bin", self.plain)

    def file(self, name, data):
        return self.write_file(os.path.join(self.work, name), data)

    def ovk(self, *args, input=None):
        return self.run_ovk("--batch", "--status-fd", "2", "--always-trust", *args, input=input)

    def decrypt(self, path, *args, home=None):
        out = os.path.join(self.work, "decrypted")
        if os.path.exists(out):
            os.remove(out)
        env = {"ORVIKHOME": home} if home else None
        r = self.run_ovk("--batch", "--status-fd", "2", "--yes", "-o", out, *args, "-d", path,
                         env=env)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return self.read_file(out), r.stderr

    def packets(self, path):
        r = self.run_ovk("--list-packets", path)
        return r.stdout.decode()

    def test_public_key_encryption_round_trip(self):
        r = self.ovk("-r", "alice", "-r", "carol", "-e", self.input)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertRegex(r.stderr, rb"\[ORVIK:\] BEGIN_ENCRYPTION 2 \d+\n")
        self.assertIn(b"[ORVIK:] END_ENCRYPTION\n", r.stderr)
        listing = self.packets(self.input + ".ovk")
        self.assertEqual(listing.count(":pubkey enc packet:"), 2)
        self.assertIn("mdc_method: 2", listing)
        got, log = self.decrypt(self.input + ".ovk")
        self.assertEqual(got, self.plain)
        self.assertIn(b"GOODMDC", log)

    def test_symmetric_and_both_together(self):
        rows = [
            # command, also opened with the secret key
            (["-c"], False),
            (["-c", "-e", "-r", "alice"], True),
            (["-e", "-c", "-r", "carol"], True),
        ]
        for args, use_key in rows:
            with self.subTest(args=args):
                out = os.path.join(self.work, "msg")
                r = self.ovk("--passphrase", "sym-pass", "--yes", "-o", out, *args, self.input)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertIn(b"END_ENCRYPTION", r.stderr)
                self.assertIn(":symkey enc packet:", self.packets(out))
                # The passphrase alone opens it, in a home without keys.
                empty = os.path.join(self.work, "empty-home")
                os.makedirs(empty, 0o700, exist_ok=True)
                got, _ = self.decrypt(out, "--passphrase", "sym-pass", home=empty)
                self.assertEqual(got, self.plain)
                if use_key:
                    got, log = self.decrypt(out)
                    self.assertEqual(got, self.plain)
                    self.assertNotIn(b"NEED_PASSPHRASE_SYM", log)

    def test_store_writes_literal_data_only(self):
        r = self.ovk("-z", "0", "--store", self.input)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertNotIn(b"ENCRYPTION", r.stderr)
        listing = self.packets(self.input + ".ovk")
        self.assertIn(":literal data packet:", listing)
        self.assertNotIn("encrypted", listing)
        self.assertIn('name="in.bin"', listing)

    def test_armor_output_and_standard_input(self):
        r = self.ovk("-a", "-r", "carol", "-e", input=self.plain)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(r.stdout.startswith(b"-----BEGIN PGP MESSAGE-----\n"), r.stdout[:40])
        msg = self.file("piped.asc", r.stdout)
        # Standard input has no known size: partial lengths.
        self.assertIn("length: unknown", self.packets(msg))
        got, _ = self.decrypt(msg)
        self.assertEqual(got, self.plain)

    def test_existing_output_needs_yes(self):
        out = self.file("exists.ovk", b"old")
        r = self.ovk("-o", out, "-r", "alice", "-e", self.input)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(self.read_file(out), b"old")
        r = self.ovk("--yes", "-o", out, "-r", "alice", "-e", self.input)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        got, _ = self.decrypt(out)
        self.assertEqual(got, self.plain)

    def test_failures_leave_no_output(self):
        missing = os.path.join(self.work, "missing.bin")
        rows = [
            # args, message, output that must not exist
            (["-r", "nobody@example.org", "-e", self.input], b"encryption failed",
             self.input + ".ovk"),
            (["-r", "alice", "-e", missing], b"can't open `%s': No such file or directory"
             % missing.encode(), missing + ".ovk"),
            (["--passphrase", "p", "-c", missing], b"symmetric encryption of `%s' failed"
             % missing.encode(), missing + ".ovk"),
            # A directory opens but cannot be read: the literal packet comes
            # out short, after the output was begun.
            (["--passphrase", "p", "-c", self.work], b"symmetric encryption of", self.work + ".ovk"),
            (["-r", "alice", "-e", self.work], b"encryption failed", self.work + ".ovk"),
        ]
        for args, message, output in rows:
            with self.subTest(args=args):
                r = self.ovk(*args)
                self.assertEqual(r.returncode, 2, r.stderr.decode())
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(output), r.stderr.decode())
                self.assertNotIn(b"END_ENCRYPTION", r.stderr)

    def test_compressed_and_empty_inputs(self):
        # A zip file is not compressed again under an MDC key.
        zipped = self.file("a.zip", b"PK\x03\x04" + os.urandom(3000))
        r = self.ovk("-v", "-r", "alice", "-e", zipped)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn(b"`%s' already compressed" % zipped.encode(), r.stderr)
        self.assertNotIn(":compressed packet:", self.packets(zipped + ".ovk"))
        # An empty file gets the warning and a literal packet of unknown
        # length (new header form; a file of known size gets the old one).
        empty = self.file("empty", b"")
        r = self.ovk("-v", "-z", "0", "--store", empty)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn(b"WARNING: `%s' is an empty file" % empty.encode(), r.stderr)
        self.assertEqual(self.read_file(empty + ".ovk")[0], 0xcb)
        r = self.ovk("-z", "0", "--store", self.input)
        self.assertEqual(self.read_file(self.input + ".ovk")[0] & 0xfc, 0xac)

    def test_empty_passphrase_is_refused(self):
        r = self.ovk("--passphrase-fd", "0", "-c", self.input, input=b"\n")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"error creating passphrase: invalid passphrase", r.stderr)
        self.assertFalse(os.path.exists(self.input + ".ovk"))

    def test_encrypt_files(self):
        names = [self.file("a.txt", b"first\n"), self.file("b.txt", b"second\n")]
        r = self.ovk("-r", "alice", "--encrypt-files", *names)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        for n, want in zip(names, [b"first\n", b"second\n"]):
            self.assertIn(b"[ORVIK:] FILE_START 2 %s\n" % n.encode(), r.stderr)
            got, _ = self.decrypt(n + ".ovk")
            self.assertEqual(got, want)
        self.assertEqual(r.stderr.count(b"FILE_DONE"), 2)

        # Names from standard input; the last line has no line feed.
        c = self.file("c.txt", b"third\n")
        d = self.file("d.txt", b"fourth\n")
        missing = os.path.join(self.work, "missing.txt")
        r = self.ovk("-r", "carol", "--encrypt-files",
                     input=("%s\n%s\n%s" % (c, missing, d)).encode())
        self.assertEqual(r.returncode, 2)
        self.assertTrue(os.path.exists(c + ".ovk"))
        self.assertIn(b"encryption of `%s' failed" % missing.encode(), r.stderr)
        self.assertIn(b"input line 3 too long or missing LF", r.stderr)
        self.assertFalse(os.path.exists(d + ".ovk"))
        self.assertEqual(r.stderr.count(b"FILE_START"), 2)

        r = self.ovk("-o", os.path.join(self.work, "x"), "-r", "alice", "--encrypt-files", c)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"--output doesn't work for this command", r.stderr)

    def test_integrity_protection_by_default(self):
        rows = [
            # options, MDC
            ([], True),
            (["--openpgp"], True),
            (["--pgp8"], True),
            (["--disable-mdc"], False),
            (["--rfc2440"], False),
            (["--rfc2440", "--force-mdc"], False),
        ]
        for opts, mdc in rows:
            with self.subTest(opts=opts):
                out = os.path.join(self.work, "mdc")
                r = self.ovk(*opts, "--passphrase", "p", "--cipher-algo", "3des", "--yes", "-o",
                             out, "-c", self.input)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertIn(b"BEGIN_ENCRYPTION %d 2" % (2 if mdc else 0), r.stderr)


if __name__ == "__main__":
    unittest.main()
