"""--import, --fast-import and the export commands over the real binary,
with the peers' keys: what a run logs and its status lines, what the rings
hold after it, and what the exports write."""
import os
import unittest

from ovktest import OvkTestCase

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
ALICE = "91A6ED63D3E5E3BE5C0B7A5B1535894107575039"
CAROL = "5966E58B87510E82A2C1DEF33EDAB2FF64016B65"
ERIN = "FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415"


def fixture(name):
    return os.path.join(DATA, name)


def log(*lines):
    return "".join("ovk: %s\n" % line for line in lines)


def status(*lines):
    return "".join("[ORVIK:] %s\n" % line for line in lines)


class ImportCommandTest(OvkTestCase):
    def import_(self, *args, input=None):
        r = self.run_ovk("--status-fd", "1", *args, input=input)
        return r.returncode, r.stderr.decode(), r.stdout.decode()

    def ring(self, name="pubring.ovk"):
        path = os.path.join(self.home, name)
        with open(path, "rb") as f:
            return f.read(), os.stat(path).st_ino

    def test_peer_files_in_turn(self):
        home = self.home
        # (file, exit code, log, status), imported one after another into
        # one home.
        rows = [
            ("interop/js-alice.cert", 0,
             log("keyring `%s/secring.ovk' created" % home,
                 "keyring `%s/pubring.ovk' created" % home,
                 "%s/trustdb.ovk: trustdb created" % home,
                 'key 07575039: public key "Alice <alice@example.org>" imported',
                 "Total number processed: 1",
                 "              imported: 1  (RSA: 1)"),
             status("IMPORTED 1535894107575039 Alice <alice@example.org>",
                    "IMPORT_OK 1 " + ALICE,
                    "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0")),
            # A secret key also brings its public key.
            ("interop/sq-carol.key", 0,
             log("key 64016B65: secret key imported",
                 'key 64016B65: public key "Carol <carol@example.org>" imported',
                 "Total number processed: 1",
                 "              imported: 1  (RSA: 1)",
                 "      secret keys read: 1",
                 "  secret keys imported: 1"),
             status("IMPORT_OK 17 " + CAROL,
                    "IMPORTED 3EDAB2FF64016B65 Carol <carol@example.org>",
                    "IMPORT_OK 1 " + CAROL,
                    "IMPORT_RES 1 0 1 1 0 0 0 0 0 1 1 0 0 0")),
            # Erin, then the updates sq made of her key.
            ("import/sq-erin.cert", 0,
             log('key 8F4B2415: public key "Erin <erin@example.org>" imported',
                 "Total number processed: 1",
                 "              imported: 1  (RSA: 1)"),
             status("IMPORTED D3B9226E8F4B2415 Erin <erin@example.org>",
                    "IMPORT_OK 1 " + ERIN,
                    "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0")),
            ("import/sq-erin-uid3.cert", 0,
             log('key 8F4B2415: "Erin <erin@example.org>" 1 new user ID',
                 'key 8F4B2415: "Erin <erin@example.org>" 1 new signature',
                 "Total number processed: 1",
                 "          new user IDs: 1",
                 "        new signatures: 1"),
             status("IMPORT_OK 6 " + ERIN,
                    "IMPORT_RES 1 0 0 0 0 1 0 1 0 0 0 0 0 0")),
            ("import/sq-erin-uid2-revoked.cert", 0,
             log('key 8F4B2415: "Erin <erin@example.org>" 1 new signature',
                 "Total number processed: 1",
                 "        new signatures: 1"),
             status("IMPORT_OK 4 " + ERIN,
                    "IMPORT_RES 1 0 0 0 0 0 0 1 0 0 0 0 0 0")),
            ("import/sq-erin-rev.sig", 0,
             log('key 8F4B2415: "Erin <erin@example.org>" revocation certificate imported',
                 "Total number processed: 1",
                 "   new key revocations: 1",
                 "no ultimately trusted keys found"),
             status("IMPORT_RES 1 0 0 0 0 0 0 0 1 0 0 0 0 0")),
            # OpenPGP.js arms its revocation as a key block.
            ("import/js-grace.cert", 0,
             log('key 5F574BFE: public key "Grace <grace@example.org>" imported',
                 "Total number processed: 1",
                 "              imported: 1  (RSA: 1)"),
             status("IMPORTED 70580A3C5F574BFE Grace <grace@example.org>",
                    "IMPORT_OK 1 059968A69D4A811F0C00678870580A3C5F574BFE",
                    "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0")),
            ("import/js-grace.rev", 0,
             log('key 5F574BFE: "Grace <grace@example.org>" revocation certificate imported',
                 "Total number processed: 1",
                 "   new key revocations: 1",
                 "no ultimately trusted keys found"),
             status("IMPORT_RES 1 0 0 0 0 0 0 0 1 0 0 0 0 0")),
            # Elliptic-curve keys have no usable self-signature here: refused,
            # and the refusal is an error of the run.
            ("import/js-frank-ecc.cert", 2,
             log("key 9CF3C50F: no valid user IDs",
                 "this may be caused by a missing self-signature",
                 "Total number processed: 1",
                 "          w/o user IDs: 1"),
             status("IMPORT_RES 1 1 0 0 0 0 0 0 0 0 0 0 0 0")),
        ]
        for name, code, want_log, want_status in rows:
            with self.subTest(file=name):
                rc, err, out = self.import_("--import", fixture(name))
                self.assertEqual(err, want_log)
                self.assertEqual(out, want_status)
                self.assertEqual(rc, code)
        r = self.run_ovk("--with-colons", "--list-keys")
        pubs = [line.split(":") for line in r.stdout.decode().splitlines() if line.startswith("pub:")]
        self.assertEqual([p[4] for p in pubs],
                         ["1535894107575039", "3EDAB2FF64016B65", "D3B9226E8F4B2415", "70580A3C5F574BFE"])
        self.assertEqual([p[1] for p in pubs], ["-", "-", "r", "r"], "Erin and Grace revoked")

    def test_the_same_files_twice_change_nothing(self):
        files = [fixture("interop/js-alice.cert"), fixture("import/sq-erin.cert"),
                 fixture("interop/sq-carol.key")]
        rc, err, _ = self.import_("--import", *files)
        self.assertEqual(rc, 0, err)
        pub, pub_inode = self.ring()
        sec, sec_inode = self.ring("secring.ovk")
        rc, err, out = self.import_("--import", *files)
        self.assertEqual(out, status("IMPORT_OK 0 " + ALICE, "IMPORT_OK 0 " + ERIN,
                                     "IMPORT_OK 16 " + CAROL,
                                     "IMPORT_RES 3 0 0 0 2 0 0 0 0 1 0 1 0 0"))
        self.assertEqual(err, log('key 07575039: "Alice <alice@example.org>" not changed',
                                  'key 8F4B2415: "Erin <erin@example.org>" not changed',
                                  "key 64016B65: already in secret keyring",
                                  "Total number processed: 3",
                                  "             unchanged: 2",
                                  "      secret keys read: 1",
                                  " secret keys unchanged: 1"))
        # A secret key already held is reported as an error.
        self.assertEqual(rc, 2)
        self.assertEqual(self.ring(), (pub, pub_inode))
        self.assertEqual(self.ring("secring.ovk"), (sec, sec_inode))

    def test_merge_only_takes_updates_alone(self):
        rc, _, _ = self.import_("--import", fixture("import/sq-erin.cert"))
        self.assertEqual(rc, 0)
        rc, err, out = self.import_("--import-options", "merge-only", "--import",
                                    fixture("import/sq-erin-uid3.cert"),
                                    fixture("interop/js-alice.cert"),
                                    fixture("interop/sq-carol.key"))
        self.assertEqual(out, status("IMPORT_OK 6 " + ERIN,
                                     "IMPORT_RES 3 0 0 0 0 1 0 1 0 1 0 0 1 0"))
        self.assertEqual(err, log('key 8F4B2415: "Erin <erin@example.org>" 1 new user ID',
                                  'key 8F4B2415: "Erin <erin@example.org>" 1 new signature',
                                  "key 64016B65: secret key not found: secret key not available",
                                  "Total number processed: 3",
                                  "      skipped new keys: 1",
                                  "          new user IDs: 1",
                                  "        new signatures: 1",
                                  "      secret keys read: 1"))
        self.assertEqual(rc, 2)
        self.assertEqual(self.ring("secring.ovk")[0], b"")
        r = self.run_ovk("--with-colons", "--list-keys")
        self.assertEqual(r.stdout.decode().count("\npub:"), 1, r.stdout)

    def test_fast_import_leaves_the_trust_check(self):
        # A third-party certification makes the trust database due for a
        # check, which a plain import runs at its end.
        rc, err, _ = self.import_("--import", fixture("import/sq-erin-certified.cert"))
        self.assertEqual(rc, 0, err)
        self.assertIn("no ultimately trusted keys found", err)
        os.remove(os.path.join(self.home, "pubring.ovk"))
        rc, err, out = self.import_("--fast-import", fixture("import/sq-erin-certified.cert"))
        self.assertEqual(rc, 0, err)
        self.assertIn("IMPORT_OK 1 " + ERIN, out)
        self.assertNotIn("trusted", err)

    def test_standard_input(self):
        with open(fixture("interop/js-alice.key"), "rb") as f:
            key = f.read()
        # Batch mode: outside it the preference warnings about Alice's key
        # would run the key editor, which needs a console or a descriptor.
        for args in (["--batch", "--import"], ["--batch", "--import", "-"]):
            with self.subTest(args=args):
                for ring in ("pubring.ovk", "secring.ovk"):
                    if os.path.exists(os.path.join(self.home, ring)):
                        os.remove(os.path.join(self.home, ring))
                rc, err, out = self.import_(*args, input=key)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, status("IMPORT_OK 17 " + ALICE,
                                             "IMPORTED 1535894107575039 Alice <alice@example.org>",
                                             "IMPORT_OK 1 " + ALICE,
                                             "IMPORT_RES 1 0 1 1 0 0 0 0 0 1 1 0 0 0"))
        # The imported secret key lists.
        r = self.run_ovk("--with-colons", "--list-secret-keys")
        self.assertEqual(r.returncode, 0, r.stderr)
        recs = [line.split(":") for line in r.stdout.decode().splitlines()]
        self.assertEqual([(f[4], f[9]) for f in recs if f[0] == "sec"],
                         [("1535894107575039", "Alice <alice@example.org>")])

    def test_a_file_that_is_not_there(self):
        rc, err, out = self.import_("--import", os.path.join(self.home, "missing"),
                                    fixture("interop/js-alice.cert"))
        self.assertEqual(rc, 2)
        self.assertIn("can't open `%s/missing': No such file or directory\n" % self.home, err)
        self.assertIn("IMPORT_OK 1 " + ALICE, out, "the next name is still read")


class ExportCommandTest(OvkTestCase):
    def setUp(self):
        super().setUp()
        r = self.run_ovk("--import", fixture("interop/js-alice.cert"), fixture("interop/sq-carol.key"),
                         fixture("interop/sq-dave-protected.key"))
        self.assertEqual(r.returncode, 0, r.stderr)

    def out(self, name):
        return os.path.join(self.home, name)

    def packets(self, data):
        r = self.run_ovk("--list-packets", input=data)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def test_export_of_nothing_writes_no_file(self):
        for args in (["--export", "nobody@example.org"], ["--export-secret-keys", "nobody@example.org"],
                     ["--export-secret-subkeys", "Carol"]):
            with self.subTest(args=args):
                r = self.run_ovk("-o", self.out("x.pgp"), *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stderr.decode().endswith("ovk: WARNING: nothing exported\n"), r.stderr)
                self.assertFalse(os.path.exists(self.out("x.pgp")))
        # Carol's primary key has no passphrase: without its secret parts
        # nothing would protect the subkeys' export.
        r = self.run_ovk("--export-secret-subkeys", "Carol")
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"key 64016B65: not protected - skipped\n", r.stderr)

    def test_public_export_forms(self):
        binary = self.run_ovk("--export")
        self.assertEqual(binary.returncode, 0, binary.stderr)
        self.assertEqual(binary.stderr, b"")
        listing = self.packets(binary.stdout)
        self.assertEqual(listing.count(":public key packet:"), 3)
        self.assertNotIn("secret", listing)
        armored = self.run_ovk("-a", "--export", "Carol", "Alice")
        self.assertTrue(armored.stdout.startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n"))
        self.assertEqual(self.packets(armored.stdout).count(":public key packet:"), 2)
        r = self.run_ovk("-o", self.out("all.pgp"), "--export")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.out("all.pgp"), "rb") as f:
            self.assertEqual(f.read(), binary.stdout)
        # What is exported imports into a fresh home and exports the same.
        other = os.path.join(self.home, "other")
        os.mkdir(other, 0o700)
        env = {"ORVIKHOME": other}
        r = self.run_ovk("--import", self.out("all.pgp"), env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"imported: 3  (RSA: 3)", r.stderr)
        self.assertEqual(self.run_ovk("--export", env=env).stdout, binary.stdout)

    def test_export_options(self):
        r = self.run_ovk("--export-options", "export-minimal", "--export", "Alice")
        self.assertEqual(r.returncode, 0, r.stderr)
        full = self.run_ovk("--export", "Alice").stdout
        self.assertLess(self.packets(r.stdout).count(":signature packet:"),
                        self.packets(full).count(":signature packet:"))
        r = self.run_ovk("--export-options", "no-such-option", "--export")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"invalid export options", r.stderr)

    def test_secret_exports(self):
        r = self.run_ovk("-a", "--export-secret-keys", "Carol")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"-----BEGIN PGP PRIVATE KEY BLOCK-----\n"))
        listing = self.packets(r.stdout)
        self.assertEqual(listing.count(":secret key packet:"), 1)
        self.assertEqual(listing.count(":secret sub key packet:"), 3)
        # Dave's subkeys alone: the primary key without its secret parts.
        r = self.run_ovk("--export-secret-subkeys", "Dave")
        self.assertEqual(r.returncode, 0, r.stderr)
        listing = self.packets(r.stdout)
        primary = listing.split(":secret sub key packet:")[0]
        self.assertIn("dummy S2K", primary)
        self.assertEqual(listing.count(":secret sub key packet:"), 2)
        self.assertNotIn("dummy S2K", listing[len(primary):])
        # The secret export imports into a fresh home and lists there.
        other = os.path.join(self.home, "other")
        os.mkdir(other, 0o700)
        env = {"ORVIKHOME": other}
        secret = self.run_ovk("--export-secret-keys").stdout
        r = self.run_ovk("--import", input=secret, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"  secret keys imported: 2\n", r.stderr)
        r = self.run_ovk("--with-colons", "--list-secret-keys", env=env)
        self.assertEqual([line.split(":")[4] for line in r.stdout.decode().splitlines()
                          if line.startswith("sec:")],
                         ["3EDAB2FF64016B65", "AB04224F55E92A85"])


if __name__ == "__main__":
    unittest.main()
