"""The signing commands end to end: clear-signed text and its edge cases,
status lines, exit codes, output names, a missing signing key, several
files signed detached, and notations and URLs as sq shows them.

Every signature made here must verify with ovk's own --verify.
"""
import os
import shutil
import subprocess

from ovktest import OvkTestCase

DATA = os.path.join(os.path.dirname(__file__), "..", "data", "interop")
ALICE_FPR = b"91A6ED63D3E5E3BE5C0B7A5B1535894107575039"


class SignTestCase(OvkTestCase):
    def setUp(self):
        super().setUp()
        r = self.run_ovk("--batch", "--import", os.path.join(DATA, "js-alice.key"),
                         os.path.join(DATA, "sq-carol.key"))
        self.assertEqual(r.returncode, 0, r.stderr)

    def file(self, name, data):
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def verify(self, *paths):
        r = self.run_ovk("--batch", "--status-fd", "1", "--verify", *paths)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"[ORVIK:] GOODSIG", r.stdout)
        return r


class ClearsignTest(SignTestCase):
    def clearsign(self, text, *options):
        r = self.run_ovk("--batch", "-u", "alice", *options, "--clearsign", input=text)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_text_is_escaped_and_signed_over_its_canonical_form(self):
        # (text, what the signed message must hold)
        cases = [
            (b"- dash\n-- two\nplain\n", b"\r\n\r\n- - dash\n- -- two\nplain\n"),
            (b"blanks   \ntab\t\n", b"blanks   \ntab\t\n"),
            (b"crlf\r\nlines\r\n", b"crlf\r\nlines\r\n"),
            (b"no line end", b"no line end\r\n-----BEGIN PGP SIGNATURE"),
            (b"From me\n", b"- From me\n"),
            (b"", b"\r\n\r\n-----BEGIN PGP SIGNATURE"),
        ]
        for text, shown in cases:
            with self.subTest(text=text):
                out = self.clearsign(text)
                self.assertTrue(out.startswith(b"-----BEGIN PGP SIGNED MESSAGE-----\r\n"
                                               b"Hash: SHA256\r\n\r\n"), out[:80])
                self.assertIn(shown, out)
                self.verify(self.file("msg.asc", out))

    def test_very_long_lines_are_signed_whole(self):
        long_line = b"x" * 70000
        text = b"short\n" + long_line + b"\n" + b"-" + long_line + b"end"
        out = self.clearsign(text)
        self.assertIn(b"\n" + long_line + b"\n- -" + long_line + b"end\r\n", out)
        self.verify(self.file("long.asc", out))
        # Changing one byte far along the long line breaks the signature.
        broken = out.replace(b"x" * 60000 + b"\n", b"x" * 59999 + b"y\n", 1)
        self.assertNotEqual(broken, out)
        r = self.run_ovk("--batch", "--verify", self.file("broken.asc", broken))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"BAD signature", r.stderr)

    def test_hash_header_names_the_digest(self):
        for algo, name in [("SHA1", b"SHA1"), ("RIPEMD160", b"RIPEMD160"),
                           ("SHA224", b"SHA224"), ("SHA256", b"SHA256"),
                           ("SHA384", b"SHA384"), ("SHA512", b"SHA512")]:
            with self.subTest(algo=algo):
                out = self.clearsign(b"text\n", "--digest-algo", algo)
                self.assertIn(b"\r\nHash: " + name + b"\r\n\r\ntext\n", out)
                self.verify(self.file("h.asc", out))

    def test_two_signers_of_one_digest_name_it_once(self):
        out = self.clearsign(b"text\n", "-u", "carol")
        self.assertIn(b"\r\nHash: SHA256\r\n\r\n", out)
        r = self.verify(self.file("two.asc", out))
        self.assertEqual(r.stdout.count(b"[ORVIK:] GOODSIG"), 2)

    def test_not_dash_escaped(self):
        out = self.clearsign(b"-- \nsig\n", "--not-dash-escaped")
        self.assertIn(b"NotDashEscaped: You need Orvik to verify this message\r\n\r\n-- \nsig\n",
                      out)

    def test_output_file_gets_asc_even_without_armor(self):
        path = self.file("note.txt", b"hello\n")
        r = self.run_ovk("--batch", "-u", "alice", "--clearsign", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.verify(path + ".asc")


class SignCommandTest(SignTestCase):
    def test_status_lines_and_output_names(self):
        data = self.file("data.bin", b"\x00\x01binary\xff" * 100)
        # (options, output suffix, letter)
        cases = [(["-s"], ".ovk", b"S"), (["-sa"], ".asc", b"S"), (["-b"], ".sig", b"D"),
                 (["-ba"], ".asc", b"D"), (["--clearsign"], ".asc", b"C")]
        for options, suffix, letter in cases:
            with self.subTest(options=options):
                r = self.run_ovk("--batch", "--yes", "--status-fd", "1", "-u", "alice",
                                 *options, data)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                begin = lines.index(b"[ORVIK:] BEGIN_SIGNING")
                created = [l for l in lines if l.startswith(b"[ORVIK:] SIG_CREATED ")]
                self.assertEqual(len(created), 1, lines)
                self.assertLess(begin, lines.index(created[0]))
                fields = created[0].split(b" ")
                cls = b"01" if letter == b"C" else b"00"
                self.assertEqual(fields[2:6], [letter, b"1", b"8", cls])
                self.assertEqual(fields[7], ALICE_FPR)
                out = data + suffix
                self.verify(out, data) if letter == b"D" else self.verify(out)
                os.remove(out)

    def test_a_missing_signing_key_fails_with_exit_2_and_no_output(self):
        data = self.file("data.txt", b"text\n")
        for options in (["-s"], ["-b"], ["--clearsign"]):
            with self.subTest(options=options):
                r = self.run_ovk("--batch", "-u", "nobody@example.org", *options, data)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b'skipped "nobody@example.org": secret key not available',
                              r.stderr)
                self.assertIn(b"failed: secret key not available", r.stderr)
                self.assertEqual([n for n in os.listdir(self.home) if n.startswith("data.txt.")],
                                 [])

    def test_an_existing_output_in_batch_mode_is_kept(self):
        data = self.file("data.txt", b"text\n")
        out = self.file("data.txt.ovk", b"keep me")
        r = self.run_ovk("--batch", "-u", "alice", "-s", data)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"signing failed: file exists", r.stderr)
        self.assertEqual(self.read(out), b"keep me")

    def test_standard_input_to_standard_output(self):
        r = self.run_ovk("--batch", "-u", "alice", "-s", input=b"from a pipe\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.verify(self.file("piped.ovk", r.stdout))
        r = self.run_ovk("--batch", "-d", self.file("piped2.ovk", r.stdout))
        self.assertEqual(r.stdout, b"from a pipe\n")

    def test_several_files_signed_detached_in_command_line_order(self):
        a = self.file("a.txt", b"first\n")
        b = self.file("b.txt", b"second\n")
        sig = os.path.join(self.home, "ab.sig")
        r = self.run_ovk("--batch", "-u", "alice", "-o", sig, "-b", a, b)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.verify(sig, a, b)
        joined = self.file("ab.txt", b"first\nsecond\n")
        self.verify(sig, joined)
        r = self.run_ovk("--batch", "--verify", sig, b, a)
        self.assertEqual(r.returncode, 1, r.stderr)

    def test_signers_take_the_digest_the_recipients_accept(self):
        data = self.file("data.txt", b"text\n")
        base = ["--batch", "--yes", "--status-fd", "1", "--trust-model", "always",
                "--personal-digest-preferences", "SHA224", "-u", "alice", "-o",
                os.path.join(self.home, "out.pgp")]

        def digest_of(*options):
            r = self.run_ovk(*base, *options, data)
            self.assertEqual(r.returncode, 0, r.stderr)
            line = [l for l in r.stdout.splitlines() if l.startswith(b"[ORVIK:] SIG_CREATED")]
            return line[0].split(b" ")[4], r.stderr

        self.assertEqual(digest_of("-s")[0], b"11")  # the personal preference
        # Both fixture certificates list SHA-512 first and not SHA-224.
        self.assertEqual(digest_of("-r", "carol", "-s", "-e")[0], b"10")
        forced, log = digest_of("--digest-algo", "SHA224", "-r", "carol", "-s", "-e")
        self.assertEqual(forced, b"11")
        self.assertIn(b"WARNING: forcing digest algorithm SHA224 (11) violates recipient "
                      b"preferences", log)

    def test_notations_and_urls_show_in_sq_packet_dump(self):
        if not shutil.which("sq"):
            self.skipTest("sq is not installed (Debian package 'sq')")
        data = self.file("data.txt", b"text\n")
        r = self.run_ovk("--batch", "-u", "alice", "--sig-notation", "who@example.org=%g",
                         "--sig-notation", "also@example.org=yes",
                         "--sig-policy-url", "!https://example.org/policy/%k",
                         "--sig-keyserver-url", "hkp://keys.example.org/%s", "-s", data)
        self.assertEqual(r.returncode, 0, r.stderr)
        dump = subprocess.run(["sq", "packet", "dump", data + ".ovk"], capture_output=True,
                              check=True).stdout
        hashed = dump[dump.index(b"Hashed area:"):dump.index(b"Unhashed area:")]
        self.assertIn(b"Notation: who@example.org (human readable): " + ALICE_FPR, hashed)
        self.assertIn(b"Notation: also@example.org (human readable): yes", hashed)
        self.assertIn(b"Policy URI: https://example.org/policy/07575039 (critical)", hashed)
        self.assertIn(b"Preferred keyserver: hkp://keys.example.org/07575039", hashed)
        self.verify(data + ".ovk")


if __name__ == "__main__":
    import unittest
    unittest.main()
