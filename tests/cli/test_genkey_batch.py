"""--gen-key --batch over parameter files through the real binary: each
keyword and control line, the refusals of a block and the syntax errors
that end a file, with the log lines and the KEY_CREATED / KEY_NOT_CREATED
status lines; ring files named by %pubring/%secring."""
import os
import re
import stat
import unittest

from ovktest import OvkTestCase

# The smallest RSA keys keep the runs fast; no peer reads them.
SMALL = "Key-Type: RSA\nKey-Length: 1024\n"
FPR = "[0-9A-F]{40}"


class GenKeyBatchTest(OvkTestCase):
    def gen(self, text, *args, name="params"):
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        r = self.run_ovk("--batch", "--status-fd", "1", *args, "--gen-key", path)
        status = [l for l in r.stdout.decode().splitlines() if " KEY_" in l]
        return r.returncode, r.stderr.decode(errors="replace"), status, path

    def colons(self, *args):
        r = self.run_ovk("--with-colons", "--list-keys", *args)
        return [l.split(":") for l in r.stdout.decode().splitlines()]

    def test_full_block_makes_key_pair_with_handle_and_trust(self):
        rc, err, status, _ = self.gen(
            SMALL + "Subkey-Type: RSA\nSubkey-Length: 1024\nName-Real: Test User\n"
            "Name-Comment: just testing\nName-Email: test@example.org\n"
            "Handle: my handle\n%commit\n", "--verbose")
        self.assertEqual(rc, 0, err)
        self.assertIn("ovk: writing public key to `%s/pubring.ovk'\n" % self.home, err)
        self.assertIn("ovk: writing secret key to `%s/secring.ovk'\n" % self.home, err)
        self.assertEqual(len(status), 1, status)
        self.assertRegex(status[0], r"^\[ORVIK:\] KEY_CREATED B (%s) my_handle$" % FPR)
        fpr = status[0].split()[3]
        self.assertIn("key %s marked as ultimately trusted" % fpr[-8:], err)
        recs = self.colons("--fingerprint")
        pub = [r for r in recs if r[0] == "pub"][0]
        self.assertEqual((pub[1], pub[2], pub[3], pub[8]), ("u", "1024", "1", "u"))
        self.assertEqual(pub[9], "Test User (just testing) <test@example.org>")
        self.assertEqual([r[9] for r in recs if r[0] == "fpr"][0], fpr)
        self.assertEqual([r[11] for r in recs if r[0] == "sub"], ["esa"])
        sec = self.run_ovk("--with-colons", "--list-secret-keys").stdout.decode()
        self.assertIn("sec::1024:1:" + fpr[-16:], sec)

    def test_refused_blocks_name_their_line_and_are_not_created(self):
        fpr40 = "A" * 40
        uid = "Name-Real: Some One\n"
        # (block after the first line, message after "params:"); every
        # refusal ends with KEY_NOT_CREATED and the file goes on.
        rows = [
            ("Key-Type: ELG-E\n" + uid, "1: invalid algorithm"),
            ("Key-Type: 3\n" + uid, "1: invalid algorithm"),
            ("Key-Type: 99999999999999999999\n" + uid, "1: invalid algorithm"),
            ("Key-Type: DSA\nKey-Usage: encrypt\n" + uid,
             "2: specified Key-Usage not allowed for algo 17"),
            (SMALL + "Key-Usage: sign, bogus\n" + uid, "3: invalid usage list"),
            (SMALL + "Subkey-Type: 99\n" + uid, "3: invalid algorithm"),
            (SMALL + "Subkey-Type: ELG-E\nSubkey-Usage: sign\n" + uid,
             "4: specified Subkey-Usage not allowed for algo 16"),
            (SMALL, " no User-ID specified"),
            (SMALL + uid + "Keyserver: no url\n", "4: invalid keyserver url"),
            (SMALL + uid + "Revoker: 0:%s\n" % fpr40, "4: invalid revocation key"),
            (SMALL + uid + "Revoker: 17 %s\n" % fpr40, "4: invalid revocation key"),
            (SMALL + uid + "Revoker: 17:%s\n" % fpr40[:39], "4: invalid revocation key"),
            (SMALL + uid + "Revoker: 17:%sB\n" % fpr40, "4: invalid revocation key"),
            (SMALL + uid + "Revoker: 17:%sZZ\n" % fpr40[:38], "4: invalid revocation key"),
            (SMALL + uid + "Creation-Date: seconds=0\n", "4: invalid creation date"),
            (SMALL + uid + "Creation-Date: seconds=abc\n", "4: invalid creation date"),
            (SMALL + uid + "Creation-Date: seconds=4294967296\n", "4: invalid creation date"),
            (SMALL + uid + "Creation-Date: 2020-13-45\n", "4: invalid creation date"),
            (SMALL + uid + "Creation-Date: yesterday\n", "4: invalid creation date"),
            (SMALL + uid + "Expire-Date: 5x\n", "4: invalid expire date"),
            # A key expiring after 2106 has no 32-bit expiry time.
            (SMALL + uid + "Creation-Date: 21000101T000000\nExpire-Date: 10y\n",
             "5: invalid expire date"),
            (SMALL + uid + "Creation-Date: seconds=4294967000\nExpire-Date: seconds=296\n",
             "5: invalid expire date"),
        ]
        for block, message in rows:
            with self.subTest(block=block):
                rc, err, status, path = self.gen(block + "Handle: h 1\n")
                self.assertEqual(rc, 2)
                self.assertIn("ovk: %s:%s\n" % (path, message), err)
                self.assertEqual(status, ["[ORVIK:] KEY_NOT_CREATED  h_1"])
                self.assertEqual([r for r in self.colons() if r[0] == "pub"], [])

    def test_syntax_errors_end_the_file_and_keep_earlier_keys(self):
        good = SMALL + "Name-Real: First Key\n%commit\n"
        # (lines after a committed block, line number, error).
        rows = [
            ("Name-Real: x\n", 5, 'parameter block does not start with "Key-Type"'),
            ("Key-Type : RSA\n", 5, "unknown keyword"),
            ("Key-Tipe: RSA\n", 5, "unknown keyword"),
            ("Key-Type RSA\n", 5, "missing colon"),
            (": RSA\n", 5, "missing colon"),
            ("Key-Type:  \t \n", 5, "missing argument"),
            (SMALL + "Name-Real: a\nName-Real: b\n", 8, "duplicate keyword"),
            (SMALL + "Name-Real: " + "x" * 1100 + "\n", 7, "line too long"),
            (SMALL + "Name-Real: " + "x" * 2040 + "\n", 7, "line too long"),
            (SMALL + "Name-Real: " + "x" * 100000 + "\n", 7, "line too long"),
            # The keyword ends at a NUL byte, before its colon.
            (b"Key-Type\0: RSA\n", 5, "missing colon"),
        ]
        for tail, lnr, error in rows:
            with self.subTest(tail=tail[:40]):
                for f in os.listdir(self.home):
                    os.unlink(os.path.join(self.home, f))
                text = good.encode() + (tail if isinstance(tail, bytes) else tail.encode())
                rc, err, status, path = self.gen(text)
                self.assertEqual(rc, 2, err)
                self.assertIn("ovk: %s:%d: %s\n" % (path, lnr, error), err)
                self.assertEqual(len(status), 1, status)
                self.assertRegex(status[0], "KEY_CREATED P ")
                self.assertEqual(len([r for r in self.colons() if r[0] == "pub"]), 1)

    def test_a_nul_byte_ends_the_value_and_lines_up_to_the_limit_are_read(self):
        name = "y" * (1024 - len("Name-Real: "))
        rc, err, status, _ = self.gen(SMALL + "Name-Real: " + name + "\nName-Comment: c\0ut\n")
        self.assertEqual(rc, 0, err)
        self.assertRegex(status[0], "KEY_CREATED P ")
        self.assertEqual([r[9] for r in self.colons() if r[0] == "pub"], [name + " (c)"])

    def test_several_keys_in_one_file(self):
        # %commit ends a block, and so does the next Key-Type; keywords and
        # control statements match in any case.
        text = (SMALL + "Name-Real: One\n%COMMIT\n" + "key-type: rsa\nKEY-LENGTH: 1024\n"
                "name-real: Two\n" + SMALL + "Name-Real: Three\nHandle: 3\n")
        rc, err, status, _ = self.gen(text)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(status), 3, status)
        self.assertRegex(status[2], "KEY_CREATED P %s 3$" % FPR)
        self.assertEqual(sorted(r[9] for r in self.colons() if r[0] == "pub"),
                         ["One", "Three", "Two"])

    def test_refused_block_does_not_stop_the_next(self):
        rc, err, status, path = self.gen(
            "%commit\nKey-Type: ELG-E\nName-Real: x\n" + SMALL + "Name-Real: ok\n")
        self.assertEqual(rc, 2)
        self.assertIn("ovk: %s: no Key-Type specified\n" % path, err)
        self.assertIn("ovk: %s:2: invalid algorithm\n" % path, err)
        self.assertEqual(status[:2], ["[ORVIK:] KEY_NOT_CREATED ", "[ORVIK:] KEY_NOT_CREATED "])
        self.assertRegex(status[2], "KEY_CREATED P ")

    def test_control_lines(self):
        rc, err, status, _ = self.gen(
            "  # a comment\n\n%echo  Making keys  \n%ask-passphrase\n%no-ask-passphrase\n"
            "%frobnicate now \n" + SMALL + "Name-Real: Echo\n")
        self.assertEqual(rc, 0, err)
        self.assertIn("ovk: Making keys\n", err)
        self.assertIn("ovk: skipping control `%ask-passphrase' ()\n", err)
        self.assertIn("ovk: skipping control `%no-ask-passphrase' ()\n", err)
        self.assertIn("ovk: skipping control `%frobnicate' (now)\n", err)
        self.assertEqual(len(status), 1)

    def test_dry_run_makes_nothing_for_the_rest_of_the_file(self):
        rc, err, status, _ = self.gen(
            SMALL + "Name-Real: One\n%dry-run\n%commit\n" + SMALL + "Name-Real: Two\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count("dry-run mode - key generation skipped\n"), 2)
        self.assertEqual(status, [])
        self.assertEqual([r for r in self.colons() if r[0] == "pub"], [])

    def test_ring_files(self):
        pub = os.path.join(self.home, "out.pub")
        sec = os.path.join(self.home, "out.sec")
        # A secret ring file that exists is made owner-only.
        with open(sec, "w") as f:
            f.write("old")
        os.chmod(sec, 0o644)
        text = ("%pubring " + pub + "\n%secring " + sec + "\n" + SMALL + "Name-Real: Filed\n"
                "%commit\n%pubring " + pub + "\n" + SMALL + "Name-Real: Appended\n")
        rc, err, status, _ = self.gen(text, "--armor", "--verbose")
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(status), 2, status)
        self.assertEqual(err.count("ovk: writing public key to `%s'\n" % pub), 2)
        self.assertEqual(err.count("ovk: writing secret key to `%s'\n" % sec), 2)
        self.assertNotIn("ultimately trusted", err)
        self.assertEqual(stat.S_IMODE(os.stat(sec).st_mode), 0o600)
        # The later key is appended to the open armored stream.
        with open(pub) as f:
            self.assertEqual(f.read().count("-----BEGIN PGP PUBLIC KEY BLOCK-----"), 1)
        with open(sec) as f:
            self.assertEqual(f.read().count("-----BEGIN PGP PRIVATE KEY BLOCK-----"), 1)
        self.assertEqual([r for r in self.colons() if r[0] == "pub"], [])
        self.assertEqual(self.run_ovk("--import", pub, sec).returncode, 0)
        names = [r[9] for r in self.colons() if r[0] == "pub"]
        self.assertEqual(sorted(names), ["Appended", "Filed"])

    def test_ring_file_errors(self):
        text = "%pubring " + os.path.join(self.home, "only.pub") + "\n" + SMALL + "Name-Real: x\n"
        rc, err, status, path = self.gen(text)
        self.assertIn("ovk: %s:4: only one ring name is set\n" % path, err)
        self.assertEqual(status, ["[ORVIK:] KEY_NOT_CREATED "])
        missing = os.path.join(self.home, "no", "such")
        rc, err, status, _ = self.gen("%pubring " + missing + ".pub\n%secring " + missing +
                                      ".sec\n" + SMALL + "Name-Real: x\n%commit\n" + SMALL +
                                      "Name-Real: y\n")
        self.assertEqual(rc, 2)
        self.assertIn("ovk: can't create `%s.pub': No such file or directory\n" % missing, err)
        self.assertEqual(status, ["[ORVIK:] KEY_NOT_CREATED "] * 2)

    def test_defaults_and_adjusted_sizes(self):
        # Without Key-Length the smallest size; DSA signs, certifies and
        # authenticates by default.
        rc, err, status, _ = self.gen("Key-Type: DSA\nKey-Length: 1000\nName-Real: Dsa\n%commit\n"
                                      "Key-Type: RSA\nName-Real: Rsa\n")
        self.assertEqual(rc, 0, err)
        self.assertIn("ovk: keysize rounded up to 1024 bits\n", err)
        self.assertIn("ovk: keysize invalid; using 1024 bits\n", err)
        self.assertNotIn("WARNING", err)
        caps = {r[9]: (r[2], r[11]) for r in self.colons() if r[0] == "pub"}
        self.assertEqual(caps, {"Dsa": ("1024", "scaSCA"), "Rsa": ("1024", "escaESCA")})

    def test_invalid_preferences_keep_the_defaults(self):
        rc, err, status, _ = self.gen(SMALL + "Name-Real: Prefs\nPreferences: AES256 bogus\n"
                                      "Subkey-Usage: sign\n")
        self.assertEqual(rc, 0, err)
        self.assertIn("ovk: invalid item `bogus' in preference string\n", err)
        self.assertRegex(status[0], "KEY_CREATED P ")
        listing = self.run_ovk("--list-packets", os.path.join(self.home, "pubring.ovk"))
        self.assertIn(b"(pref-sym-algos: 9 8 7 3 2)", listing.stdout)

    def test_key_length_beyond_any_size_is_cut(self):
        rc, err, status, _ = self.gen("Key-Type: DSA\nKey-Length: 99999999999\nName-Real: Big\n")
        self.assertEqual(rc, 0, err)
        self.assertIn("ovk: keysize invalid; using 3072 bits\n", err)
        self.assertIn("WARNING: some OpenPGP programs can't handle a DSA key with this digest "
                      "size\n", err)
        self.assertEqual([r[2] for r in self.colons() if r[0] == "pub"], ["3072"])

    def test_creation_and_expiry(self):
        rows = [("seconds=1600000000", "1y", 1600000000, 1600000000 + 365 * 86400),
                ("20200913T122640", "2w", 1600000000, 1600000000 + 14 * 86400),
                ("seconds=1600000000", "seconds=86400", 1600000000, 1600086400),
                ("seconds=1600000000", "0", 1600000000, None)]
        for created, expires, want_created, want_expires in rows:
            with self.subTest(created=created, expires=expires):
                for f in os.listdir(self.home):
                    os.unlink(os.path.join(self.home, f))
                rc, err, status, _ = self.gen(SMALL + "Subkey-Type: RSA\nSubkey-Length: 1024\n"
                                              "Name-Real: Dated\nCreation-Date: %s\n"
                                              "Expire-Date: %s\n" % (created, expires))
                self.assertEqual(rc, 0, err)
                recs = [r for r in self.colons("--fixed-list-mode") if r[0] in ("pub", "sub")]
                self.assertEqual([int(r[5]) for r in recs], [want_created] * 2)
                self.assertEqual([r[6] for r in recs],
                                 [str(want_expires) if want_expires else ""] * 2)

    def test_passphrase_protects_the_secret_keys_and_never_shows(self):
        secret = "correct horse battery staple 4711"
        rc, err, status, path = self.gen(SMALL + "Subkey-Type: RSA\nSubkey-Length: 1024\n"
                                         "Name-Real: Locked\nPassphrase: " + secret + "\n",
                                         "--verbose", "--debug-all")
        self.assertEqual(rc, 0, err)
        out = "\n".join(status) + err
        self.assertNotIn(secret, out)
        r = self.run_ovk("--list-packets", os.path.join(self.home, "secring.ovk"))
        listing = r.stdout.decode()
        # Iterated and salted, 65536 bytes (coded 96), CAST5, SHA-1 check.
        self.assertEqual(listing.count("iter+salt S2K, algo: 3, SHA1 protection, hash: 2,"), 2,
                         listing)
        self.assertEqual(listing.count("protect count: 96\n"), 2, listing)
        for f in os.listdir(self.home):
            with open(os.path.join(self.home, f), "rb") as fh:
                if f != "params":
                    self.assertNotIn(secret.encode(), fh.read(), f)

    def test_handle_is_cut_and_blanks_become_underscores(self):
        rc, err, status, _ = self.gen(SMALL + "Name-Real: h\nHandle: a\tb " + "x" * 200 + "\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(status[0].split(" ", 4)[4], "a_b_" + "x" * 96)

    def test_standard_input_and_a_missing_file(self):
        r = self.run_ovk("--batch", "--status-fd", "1", "--gen-key",
                         input=(SMALL + "Name-Real: Piped\n").encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"KEY_CREATED P ", r.stdout)
        missing = os.path.join(self.home, "nothing")
        r = self.run_ovk("--batch", "--gen-key", missing)
        self.assertEqual(r.returncode, 2)
        self.assertIn(("ovk: can't open `%s': No such file or directory\n" % missing).encode(),
                      r.stderr)


if __name__ == "__main__":
    unittest.main()
