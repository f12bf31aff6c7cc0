"""The key editor's revocations, removals and additions over the real
binary: keys brought in with --import, the dialogue through --command-fd
and --status-fd on a pseudo-terminal, and what was saved checked with
`sq packet dump` after --export (skipped by name without sq)."""
import os
import shutil
import stat
import subprocess
import unittest

import test_edit_key as base
from ovktest import OvkTestCase

ERIN = base.ERIN
SIGNING_SUB = "8E7EB2E1"
HAVE_SQ = shutil.which("sq") is not None
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"x" * 90


class EditKeyMoreTest(OvkTestCase):
    on_terminal = base.EditKeyTest.on_terminal
    import_keys = base.EditKeyTest.import_keys

    def setUp(self):
        super().setUp()
        self.env = {"ORVIKHOME": self.home, "TZ": "UTC"}

    def edit(self, answers, key=ERIN, *opts, rc=0):
        """One editor session; the answers end with the editor's own save
        or quit. Returns (status lines, terminal); logged errors make the
        exit code 2."""
        r, shown = self.on_terminal("--status-fd", "1", "--command-fd", "0", *opts,
                                    "--edit-key", key, stdin=b"\n".join(answers) + b"\n")
        self.assertEqual(r.returncode, rc, r.stderr)
        self.assertNotIn(b"bug", r.stderr)
        self.stderr = r.stderr
        return r.stdout, shown

    def dump(self, key=ERIN):
        if not HAVE_SQ:
            self.skipTest("sq (Debian package sq) is missing")
        r = self.run_ovk("--export", key)
        self.assertEqual(r.returncode, 0, r.stderr)
        p = subprocess.run(["sq", "packet", "dump"], input=r.stdout, capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.decode()

    def secret_inspect(self):
        """What sq inspect says of Erin's exported secret key."""
        if not HAVE_SQ:
            self.skipTest("sq (Debian package sq) is missing")
        r = self.run_ovk("--export-secret-keys", ERIN)
        return subprocess.run(["sq", "inspect"], input=r.stdout, capture_output=True).stdout

    @staticmethod
    def sigs(dump, kind):
        """The dumped signature packets of one type."""
        parts = dump.split("Signature Packet")[1:]
        return [p for p in parts if ("Type: %s" % kind) in p]

    # ---- revocations ----

    def test_revoke_user_id_with_a_reason_of_several_lines(self):
        self.import_keys("import/sq-erin.key")
        status, shown = self.edit([b"uid 2", b"revuid", b"y", b"9", b"4",
                                   b"no longer\x01 mine", b"see \\ here", b"", b"y", b"save"])
        self.assertIn(b"Invalid selection.\n", shown)
        self.assertIn(b"[ORVIK:] GET_BOOL keyedit.revoke.uid.okay\n", status)
        revs = self.sigs(self.dump(), "CertificationRevocation")
        self.assertEqual(len(revs), 1)
        self.assertIn("Hash algo: SHA256", revs[0])
        self.assertIn("Reason for revocation: User ID information is no longer valid", revs[0])
        # The control byte is escaped, the lines joined by a line feed.
        r = self.run_ovk("--export", ERIN)
        self.assertIn(b"no longer\\x01 mine\nsee ", r.stdout)
        self.assertNotIn(b"\x01 mine", r.stdout)

    def test_revoke_a_selected_subkey_and_then_the_whole_key(self):
        self.import_keys("import/sq-erin.key")
        status, shown = self.edit([b"key 1", b"revkey", b"y", b"3", b"", b"y", b"save"])
        revs = self.sigs(self.dump(), "SubkeyRevocation")
        self.assertEqual(len(revs), 1)
        self.assertIn("Reason for revocation: Key is retired", revs[0])
        self.assertIn("Hash algo: SHA256", revs[0])
        # The same subkey again: already revoked, nothing asked.
        status, shown = self.edit([b"key 1", b"revkey", b"y", b"0", b"", b"y", b"quit"])
        self.assertIn(b"Subkey %s is already revoked.\n" % SIGNING_SUB.encode(), shown)
        status, shown = self.edit([b"revkey", b"y", b"1", b"", b"y", b"save"])
        self.assertIn(b"[ORVIK:] GET_BOOL keyedit.revoke.subkey.okay\n", status)
        revs = self.sigs(self.dump(), "KeyRevocation")
        self.assertEqual(len(revs), 1)
        self.assertIn("Reason for revocation: Key material has been compromised", revs[0])
        status, shown = self.edit([b"revkey", b"y", b"quit"])
        self.assertIn(b"is already revoked.\n", shown)

    def test_revsig_without_own_certifications(self):
        self.import_keys("import/sq-erin-certified.cert", "import/sq-erin.key")
        status, shown = self.edit([b"uid 1", b"revsig", b"quit"])
        # Erin's own self-signatures are her certifications too; Carol's is
        # not hers and is never offered.
        self.assertIn(b"You have signed these user IDs on key", shown)
        self.assertNotIn(b"ask_revoke_sig.one\n[ORVIK:] GOT_IT\n[ORVIK:] GET_BOOL ask_revoke_sig.one",
                         status)

    def test_cancelled_and_refused_revocations_change_nothing(self):
        self.import_keys("import/sq-erin.key")
        rows = [
            ([b"revuid", b"quit"], b"You must select at least one user ID.\n"),
            ([b"uid 2", b"revuid", b"n", b"quit"], None),
            ([b"uid 2", b"revuid", b"y", b"Q", b"quit"], None),
            ([b"revkey", b"maybe", b"quit"], None),
            ([b"key 1", b"revkey", b"y", b"\x04", b"quit"], None),
        ]
        before = self.dump()
        for answers, text in rows:
            with self.subTest(answers=answers):
                status, shown = self.edit(answers)
                if text:
                    self.assertIn(text, shown)
        self.assertEqual(self.dump(), before)

    def test_revocation_digest_follows_the_key(self):
        # (key made or imported, options, digest sq shows)
        rows = [("DSA", "1024", [], "SHA1"), ("DSA", "2048", [], "SHA256"),
                ("RSA", "1024", [], "SHA256"), ("RSA", "1024", ["--pgp7"], "SHA1")]
        for algo, bits, opts, digest in rows:
            with self.subTest(algo=algo, bits=bits, opts=opts):
                self.tearDown()
                self.setUp()
                params = os.path.join(self.home, "params")
                with open(params, "w") as f:
                    f.write("Key-Type: %s\nKey-Length: %s\nName-Real: Tess\n"
                            "%%no-protection\n%%commit\n" % (algo, bits))
                r = self.run_ovk("--batch", "--gen-key", params)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.edit([b"uid 1", b"revuid", b"y", b"0", b"", b"y", b"save"], "Tess", *opts)
                revs = self.sigs(self.dump("Tess"), "CertificationRevocation")
                self.assertEqual(len(revs), 1)
                self.assertIn("Hash algo: %s\n" % digest, revs[0])

    # ---- removals ----

    def test_deluid_delkey_and_delsig(self):
        self.import_keys("import/sq-erin.key")
        status, shown = self.edit([b"uid 1", b"uid 2", b"deluid", b"quit"])
        self.assertIn(b"You can't delete the last user ID!\n", shown)
        status, shown = self.edit([b"toggle", b"delkey", b"quit"])
        self.assertIn(b"Please use the command \"toggle\" first.\n", shown)
        status, shown = self.edit([b"uid 2", b"deluid", b"y", b"key 3", b"delkey", b"y", b"save"])
        self.assertIn(b"[ORVIK:] GET_BOOL keyedit.remove.uid.okay\n", status)
        self.assertIn(b"[ORVIK:] GET_BOOL keyedit.remove.subkey.okay\n", status)
        dump = self.dump()
        self.assertEqual(dump.count("User ID Packet"), 1)
        self.assertEqual(dump.count("Public-Subkey Packet"), 2)
        # The secret key ring lost them too.
        r = self.run_ovk("--export-secret-keys", ERIN)
        p = subprocess.run(["sq", "packet", "dump"], input=r.stdout, capture_output=True)
        self.assertEqual(p.stdout.decode().count("Secret-Subkey Packet"), 2)
        # delsig: the self-signature needs a second yes; q stops at once.
        status, shown = self.edit([b"uid 1", b"delsig", b"y", b"n", b"quit"])
        self.assertIn(b"[ORVIK:] GET_BOOL keyedit.delsig.valid\n", status)
        self.assertIn(b"[ORVIK:] GET_BOOL keyedit.delsig.selfsig\n", status)
        self.assertIn(b"Nothing deleted.\n", shown)

    def test_delsig_of_unknown_and_other_signatures(self):
        self.import_keys("import/sq-erin-certified.cert", "import/sq-erin.key")
        status, shown = self.edit([b"uid 1", b"delsig", b"n", b"y", b"save"])
        self.assertIn(b"[ORVIK:] GET_BOOL keyedit.delsig.unknown\n", status)
        self.assertIn(b"Deleted 1 signature.\n", shown)
        self.assertEqual(len(self.sigs(self.dump(), "GenericCertification")), 0)

    def test_clean_and_minimize_report(self):
        self.import_keys("import/sq-erin-certified.cert", "import/sq-erin.key")
        status, shown = self.edit([b"minimize", b"clean", b"save"])
        self.assertIn(b"User ID \"Erin <erin@example.org>\": 1 signature removed\n", shown)
        self.assertIn(b"already clean\n", shown)

    # ---- additions ----

    def test_adduid_and_revoker_rounds(self):
        self.import_keys("import/sq-erin.key", "import/js-grace.cert")
        status, shown = self.edit([b"adduid", b"Erin Three", b"erin3@example.org", b"", b"o",
                                   b"addrevoker sensitive", ERIN.encode(), b"Grace", b"y",
                                   b"addrevoker sensitive", b"Grace", b"nobody", b"",
                                   b"addrevoker", b"Grace", b"y", b"save"], rc=2)
        self.assertIn(b"you cannot appoint a key as its own designated revoker", self.stderr)
        self.assertIn(b"this key has already been designated as a revoker", self.stderr)
        self.assertIn(b"[ORVIK:] ALREADY_SIGNED D3B9226E8F4B2415\n", status)
        self.assertIn(b"key \"nobody\" not found", self.stderr)
        dump = self.dump()
        self.assertIn("Erin Three <erin3@example.org>", dump)
        # The sensitive revoker (class byte 0xC0) stays at home; the other
        # one is exported.
        direct = [d for d in self.sigs(dump, "DirectKey") if "Revocation key" in d]
        self.assertEqual(len(direct), 1, dump)
        self.assertIn("/RSA\n", direct[0])
        self.assertIn("Revocable: false", direct[0])
        self.assertIn("Hash algo: SHA256", direct[0])
        p = subprocess.run(["sq", "packet", "dump", os.path.join(self.home, "pubring.ovk")],
                           capture_output=True)
        self.assertIn(b"/RSA, sensitive\n", p.stdout)

    def test_addkey_every_menu_choice(self):
        self.import_keys("import/sq-erin.key")
        # (menu choice, its further answers, options); the key sizes are
        # the smallest for speed. 1 and 2 make no subkey: they are asked again.
        rows = [(b"3", [b"1024"], []), (b"4", [b"1024"], []), (b"5", [b"1024"], []),
                (b"6", [b"1024"], []), (b"7", [b"a", b"q", b"1024"], ["--expert"]),
                (b"8", [b"e", b"q", b"1024"], ["--expert"]), (b"1", [b"2", b"6", b"1024"], [])]
        for choice, rest, opts in rows:
            with self.subTest(choice=choice):
                status, shown = self.edit([b"addkey", choice, *rest, b"0", b"save"], ERIN, *opts)
                self.assertIn(b"[ORVIK:] KEY_CREATED S", status)
        self.assertIn(b"Invalid selection.", shown)
        dump = self.dump()
        self.assertEqual(dump.count("Public-Subkey Packet"), 10)
        # Signing subkeys carry their back signature.
        self.assertGreaterEqual(dump.count("Embedded signature"), 3)

    def test_cross_certify_of_a_back_signed_subkey(self):
        self.import_keys("import/sq-erin.key")
        status, shown = self.edit([b"cross-certify", b"quit"])
        self.assertIn(b"signing subkey %s is already cross-certified\n" % SIGNING_SUB.encode(),
                      shown)
        self.assertIn(b"does not sign and so does not need to be cross-certified\n", shown)

    def test_passwd_new_and_empty_passphrase(self):
        self.import_keys("import/sq-erin.key")
        # A descriptor at its end gives no new passphrase: nothing changes.
        status, shown = self.edit([b"passwd", b"\x04", b"save"])
        self.assertIn(b"Key not changed so no update needed.\n", shown)
        self.assertNotIn(b"Secret key: Encrypted", self.secret_inspect())
        status, shown = self.edit([b"passwd", b"secret", b"save"])
        self.assertIn(b"This key is not protected.\n", shown)
        self.assertIn(b"Secret key: Encrypted", self.secret_inspect())
        self.assertNotIn(b"Unencrypted", self.secret_inspect())
        status, shown = self.edit([b"passwd", b"secret", b"", b"n", b"", b"y", b"save"])
        self.assertIn(b"Key is protected.\n", shown)
        self.assertIn(b"[ORVIK:] GET_BOOL change_passwd.empty.okay\n", status)
        self.assertNotIn(b"Secret key: Encrypted", self.secret_inspect())

    def test_passwd_on_a_key_with_a_stub_primary(self):
        self.import_keys("import/sq-erin.key")
        self.edit([b"passwd", b"old", b"save"])
        # Stub the primary key by exporting its secret subkeys only.
        r = self.run_ovk("--export-secret-subkeys", ERIN)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.run_ovk("--batch", "--yes", "--delete-secret-keys", ERIN).returncode, 0)
        self.assertEqual(self.run_ovk("--batch", "--import", input=r.stdout).returncode, 0)
        status, shown = self.edit([b"passwd", b"old", b"new", b"save"])
        self.assertIn(b"Secret parts of primary key are not available.\n", shown)
        self.assertIn(b"Secret key: Encrypted", self.secret_inspect())

    def test_trust_enable_disable(self):
        self.import_keys("import/sq-erin.key")
        status, shown = self.edit([b"disable", b"quit"])
        r = self.run_ovk("--export-ownertrust")
        self.assertIn(ERIN.encode() + b":128:", r.stdout)
        status, shown = self.edit([b"enable", b"trust", b"4", b"quit"])
        r = self.run_ovk("--export-ownertrust")
        self.assertIn(ERIN.encode() + b":5:", r.stdout)
        # Enabling an enabled key prints nothing of its own.
        status, quiet = self.edit([b"enable", b"quit"])
        self.assertEqual(status, b"[ORVIK:] GET_LINE keyedit.prompt\n[ORVIK:] GOT_IT\n" * 2)
        self.assertEqual(quiet.count(b"\n\n"), 2)

    def test_addphoto_and_showphoto_through_a_viewer(self):
        self.import_keys("import/sq-erin.key")
        photo = os.path.join(self.home, "me.jpg")
        with open(photo, "wb") as f:
            f.write(JPEG)
        log = os.path.join(self.home, "viewer.log")
        viewer = os.path.join(self.home, "viewer.sh")
        with open(viewer, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> %s\n" % log)
        os.chmod(viewer, stat.S_IRWXU)
        status, shown = self.edit([b"addphoto " + photo.encode(), b"save"], ERIN,
                                  "--photo-viewer", viewer + " %i")
        status, shown = self.edit([b"uid 3", b"showphoto", b"quit"], ERIN,
                                  "--photo-viewer", viewer + " %i")
        self.assertIn(b"Displaying jpeg photo ID of size %d for key" % len(JPEG), shown)
        self.assertIn(b"(uid 3)\n", shown)
        with open(log) as f:
            self.assertTrue(f.read().strip().endswith(".jpg"))
        self.assertIn("User Attribute Packet", self.dump())


    def test_odd_answers_to_every_question(self):
        self.import_keys("import/sq-erin-certified.cert", "import/sq-erin.key")
        # Short enough that the echoes fit the terminal buffer, read at the end.
        x = b"\x01\x02\x1b[2J" + b"z" * 300
        # (answers, a text that must be shown or logged); every session
        # ends without a crash, the key unchanged unless saved.
        rows = [
            ([b"revsig", x, b"y", b"y", b"9", b"Q", b"quit"], b"Invalid selection."),
            ([b"uid 1", b"revuid", b"y", b"-1", b"99999999999", b"Q", b"quit"],
             b"Invalid selection."),
            ([b"uid 1", b"delsig", x, x, x, x, b"quit"], b"Nothing deleted."),
            ([b"deluid", b"delkey", b"key 1", b"delkey", x, b"quit"],
             b"You must select at least one key."),
            ([b"addrevoker", x, b"\x04", b"quit"], b"not found"),
            ([b"addkey", b"1", b"2", b"99", x, b"4", x, b"1024", x, b"0", b"quit", b"n"],
             b"Invalid selection."),
            ([b"adduid", x, b"Ann Other", b"ann@example.org", x, b"", b"q", b"quit"], None),
            ([b"addphoto /nonexistent/me.jpg", x, b""], None),
            ([b"trust", x, b"0", b"99", b"m", b"quit"], None),
            ([b"passwd", b"\x04", b"quit"], b"This key is not protected."),
            ([b"showphoto", b"cross-certify", b"clean", b"minimize", b"quit"], b"already"),
            ([b"addcardkey", b"keytocard", b"toggle", b"keytocard", b"bkuptocard x", b"quit"],
             b"key operation not possible"),
        ]
        with open(os.path.join(self.home, "pubring.ovk"), "rb") as f:
            before = f.read()
        for answers, text in rows:
            with self.subTest(answers=answers[:3]):
                r, shown = self.on_terminal("--status-fd", "1", "--command-fd", "0",
                                            "--edit-key", ERIN, stdin=b"\n".join(answers) + b"\n")
                self.assertIn(r.returncode, (0, 2), r.stderr)
                self.assertNotIn(b"bug", r.stderr)
                if text:
                    self.assertIn(text, shown + r.stderr)
        with open(os.path.join(self.home, "pubring.ovk"), "rb") as f:
            self.assertEqual(f.read(), before)

if __name__ == "__main__":
    unittest.main()
