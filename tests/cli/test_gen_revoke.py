"""--gen-revoke and --desig-revoke over the real binary with their
answers from the command descriptor: the reason dialogue, the certificate
written and what importing it does to the key."""
import os
import subprocess
import unittest

from ovktest import OvkTestCase, packets

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
CAROL = "5966E58B87510E82A2C1DEF33EDAB2FF64016B65"


class GenRevokeTest(OvkTestCase):
    def setUp(self):
        super().setUp()
        r = self.run_ovk("--batch", "--import", os.path.join(DATA, "interop", "sq-carol.key"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.cert = os.path.join(self.home, "cert.asc")

    def revoke(self, answers, *extra, name="Carol"):
        r = self.run_ovk("--no-tty", "--status-fd", "2", "--command-fd", "0", "-o", self.cert,
                         *extra, "--gen-revoke", name, input=answers)
        return r.returncode, r.stderr.decode()

    def packets(self):
        return self.run_ovk("--list-packets", self.cert).stdout.decode()

    def test_certificate_with_a_reason_of_two_lines(self):
        # An empty answer takes the suggested "compromised"; each line of
        # the description is escaped and the lines are joined by one line
        # feed.
        rc, err = self.revoke(b"y\n\nfirst line  \nsecond\x01line\n\ny\n")
        self.assertEqual(rc, 0, err)
        with open(self.cert) as f:
            text = f.read()
        self.assertTrue(text.startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"))
        self.assertIn("\nComment: A revocation certificate should follow\n", text)
        dump = self.packets()
        self.assertEqual(dump.count(":signature packet:"), 1)
        self.assertIn("sigclass 0x20", dump)
        self.assertIn("digest algo 8,", dump)
        self.assertIn(r"(revocation reason 0x02 (first line\nsecond\x5cx01line))", dump)
        self.assertNotIn(":public key packet:", dump)

        r = self.run_ovk("--import", self.cert)
        self.assertIn(b"revocation certificate imported", r.stderr)
        listing = self.run_ovk("--with-colons", "--list-keys", CAROL).stdout.decode()
        self.assertTrue(listing.splitlines()[1].startswith("pub:r:"), listing)

    def test_reason_menu(self):
        # (answers after the first yes, the code in the certificate or
        # None when nothing is written)
        rows = [
            (b"4\n0\n\ny\n", "0x00"),        # 4 is only for user IDs
            (b"x\n3\nretired\n\ny\n", "0x03"),
            (b"2\n\nn\n1\n\ny\n", "0x02"),   # "no" starts again: superseded, then compromised
            (b"q\n", None),                   # no description question
        ]
        for answers, code in rows:
            with self.subTest(answers=answers):
                if os.path.exists(self.cert):
                    os.remove(self.cert)
                rc, err = self.revoke(b"y\n" + answers)
                self.assertEqual(rc, 0, err)
                if code is None:
                    self.assertFalse(os.path.exists(self.cert))
                    self.assertNotIn("ask_revocation_reason.text", err)
                else:
                    self.assertIn("revocation reason %s" % code, self.packets())

    def test_declined_batch_and_missing_keys(self):
        rc, err = self.revoke(b"n\n")
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(self.cert))

        rc, err = self.revoke(b"", "--batch")
        self.assertEqual(rc, 2)
        self.assertIn("can't do this in batch mode", err)

        rc, err = self.revoke(b"", name="nobody")
        self.assertEqual(rc, 2)
        self.assertIn('secret key "nobody" not found', err)

        # A secret key whose public key is gone fails with the lookup's
        # code.
        r = self.run_ovk("--batch", "--expert", "--delete-keys", CAROL)
        self.assertEqual(r.returncode, 0, r.stderr)
        rc, err = self.revoke(b"y\n")
        self.assertEqual(rc, 2, err)
        self.assertIn("no corresponding public key", err)
        self.assertFalse(os.path.exists(self.cert))

    def test_old_compliance_modes_write_a_minimal_key(self):
        for mode in ("--pgp6", "--pgp7", "--pgp8"):
            with self.subTest(mode=mode):
                if os.path.exists(self.cert):
                    os.remove(self.cert)
                rc, err = self.revoke(b"y\n1\n\ny\n", mode)
                self.assertEqual(rc, 0, err)
                dump = self.packets()
                # The primary key, the revocation, one user ID and its
                # self-signature.
                kinds = [l.split(":")[1] for l in dump.splitlines() if l.startswith(":")]
                self.assertEqual(kinds, ["public key packet", "signature packet",
                                         "user ID packet", "signature packet"], dump)
                self.assertIn("sigclass 0x20", dump)


class DesigRevokeTest(OvkTestCase):
    def gen(self, params):
        r = self.run_ovk("--batch", "--status-fd", "1", "--gen-key", input=params.encode())
        self.assertIn(b"KEY_CREATED", r.stdout, r.stderr)
        return r.stdout.split(b"KEY_CREATED P ")[1].split()[0].decode()

    def setUp(self):
        super().setUp()
        self.revoker = self.gen("Key-Type: RSA\nKey-Length: 1024\nName-Real: Revoker R\n%commit\n")
        self.target = self.gen("Key-Type: RSA\nKey-Length: 1024\nName-Real: Target T\n"
                               "Revoker: 1:%s\n%%commit\n" % self.revoker)
        self.cert = os.path.join(self.home, "desig.asc")

    def desig(self, answers, name="Target T"):
        r = self.run_ovk("--no-tty", "--status-fd", "2", "--command-fd", "0", "-o", self.cert,
                         "--desig-revoke", name, input=answers)
        return r.returncode, r.stderr.decode()

    def test_certificate_by_the_designated_revoker(self):
        rc, err = self.desig(b"y\n\nrevoked by R\n\ny\n")
        self.assertEqual(rc, 0, err)
        with open(self.cert) as f:
            self.assertIn("Comment: A designated revocation certificate should follow\n", f.read())
        dump = self.run_ovk("--list-packets", self.cert).stdout.decode()
        kinds = [l.split(":")[1] for l in dump.splitlines() if l.startswith(":")]
        # The minimal key: the key, the revocation, the direct-key
        # signature naming the revoker, one user ID and its self-signature.
        self.assertEqual(kinds, ["public key packet", "signature packet", "signature packet",
                                 "user ID packet", "signature packet"], dump)
        self.assertIn("sigclass 0x20", dump)
        self.assertIn("sigclass 0x1f", dump.lower())
        # Imported into a home that knows the revoker, the key is revoked.
        other = os.path.join(self.home, "other")
        os.mkdir(other, 0o700)
        env = {"ORVIKHOME": other}
        exported = self.run_ovk("--export", self.revoker, self.target).stdout
        with open(os.path.join(other, "keys.pgp"), "wb") as f:
            f.write(exported)
        self.run_ovk("--batch", "--import", os.path.join(other, "keys.pgp"), env=env)
        r = self.run_ovk("--batch", "--import", self.cert, env=env)
        listing = self.run_ovk("--with-colons", "--list-keys", self.target, env=env).stdout.decode()
        self.assertTrue(listing.splitlines()[1].startswith("pub:r:"), listing + r.stderr.decode())

    def test_declined_and_missing_revoker_keys(self):
        rc, err = self.desig(b"n\n")
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(self.cert))
        rc, err = self.desig(b"", name="Revoker R")
        self.assertEqual(rc, 2)
        self.assertIn('no revocation keys found for "Revoker R"', err)
        # Without the revoker's secret key the revoker is skipped.
        r = self.run_ovk("--batch", "--delete-secret-keys", self.revoker)
        self.assertEqual(r.returncode, 0, r.stderr)
        rc, err = self.desig(b"")
        self.assertEqual(rc, 2)
        self.assertIn('no revocation keys found for "Target T"', err)

    def test_direct_key_signature_standing_after_another_packet(self):
        # A comment packet between the key and its direct-key signature:
        # the revoker is still listed, but no certificate can carry that
        # signature. An error names the key; nothing is written.
        ring = self.run_ovk("--export", self.revoker).stdout
        target = [h + b for h, b in packets(self.run_ovk("--export", self.target).stdout)]
        crafted = target[0] + bytes([0xC0 | 16, 3]) + b"abc" + b"".join(target[1:])
        with open(os.path.join(self.home, "pubring.ovk"), "wb") as f:
            f.write(ring + crafted)
        rc, err = self.desig(b"y\n\n\ny\n")
        self.assertEqual(rc, 2, err)
        self.assertIn("no direct-key signature naming this revoker follows the primary key", err)
        self.assertNotIn("fatal", err)
        self.assertFalse(os.path.exists(self.cert))


if __name__ == "__main__":
    unittest.main()
