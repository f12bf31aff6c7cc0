"""The three delete commands over the real binary: the batch and
confirmation rules, the refusal to leave a secret key without its public
key, the status lines and the owner trust a deleted key leaves."""
import os
import unittest

from ovktest import OvkTestCase

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
ALICE = "91A6ED63D3E5E3BE5C0B7A5B1535894107575039"
CAROL = "5966E58B87510E82A2C1DEF33EDAB2FF64016B65"


class DeleteKeyTest(OvkTestCase):
    def setUp(self):
        super().setUp()
        r = self.run_ovk("--batch", "--import", os.path.join(DATA, "interop", "js-alice.cert"),
                         os.path.join(DATA, "interop", "sq-carol.key"))
        self.assertEqual(r.returncode, 0, r.stderr)

    def fresh(self):
        self.tearDown()
        self.setUp()

    def delete(self, *args, answers=None):
        extra = ["--command-fd", "0"] if answers is not None else []
        r = self.run_ovk("--status-fd", "2", "--no-tty", *extra, *args,
                         input=answers if answers is not None else b"")
        return r.returncode, r.stderr.decode()

    def present(self):
        # Which of the two keys each ring still holds.
        def fprs(cmd):
            r = self.run_ovk("--with-colons", "--fingerprint", cmd)
            return {f for f in (ALICE, CAROL) if f.encode() in r.stdout}
        return fprs("--list-keys"), fprs("--list-secret-keys")

    def test_batch_rules(self):
        # (command, name, extra options, exit code, text in the log, public
        # keys left, secret keys left)
        both, carol = {ALICE, CAROL}, {CAROL}
        rows = [
            ("--delete-keys", ALICE, [], 0, "", carol, carol),
            ("--delete-keys", "Alice", [], 2, "can't do this in batch mode without \"--yes\"",
             both, carol),
            ("--delete-keys", "Alice", ["--yes"], 0, "", carol, carol),
            ("--delete-secret-keys", "Carol", ["--yes"], 2,
             "can't do this in batch mode\n", both, carol),
            ("--delete-secret-keys", CAROL, [], 0, "", both, set()),
            ("--delete-secret-and-public-keys", CAROL, [], 0, "", {ALICE}, set()),
            # The public key of a pair stays while its secret key does.
            ("--delete-keys", CAROL, [], 2, "there is a secret key for public key", both, carol),
            ("--delete-keys", CAROL, ["--expert"], 0, "", {ALICE}, carol),
            ("--delete-keys", "nobody", ["--yes"], 2, "nobody: delete key failed", both, carol),
        ]
        for cmd, name, extra, code, text, pub, sec in rows:
            with self.subTest(cmd=cmd, name=name, extra=extra):
                self.fresh()
                rc, err = self.delete("--batch", *extra, cmd, name)
                self.assertEqual(rc, code, err)
                self.assertIn(text, err)
                self.assertEqual(self.present(), (pub, sec))

    def test_status_lines_of_the_two_problems(self):
        rc, err = self.delete("--batch", "--delete-keys", "nobody")
        self.assertIn('key "nobody" not found', err)
        self.assertIn("[ORVIK:] DELETE_PROBLEM 1\n", err)
        rc, err = self.delete("--batch", "--delete-keys", CAROL)
        self.assertIn('use option "--delete-secret-keys" to delete it first.', err)
        self.assertIn("[ORVIK:] DELETE_PROBLEM 2\n", err)

    def test_answers_through_the_command_descriptor(self):
        # One yes deletes a secret key when the answers come from the
        # descriptor; each name is asked about in command-line order.
        rc, err = self.delete("--delete-secret-keys", "Carol", answers=b"y\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count("GET_BOOL delete_key.secret.okay"), 1)
        self.assertEqual(self.present(), ({ALICE, CAROL}, set()))

        rc, err = self.delete("--delete-keys", "Alice", answers=b"n\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.present(), ({ALICE, CAROL}, set()))
        rc, err = self.delete("--delete-keys", "Carol", "Alice", answers=b"y\ny\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count("GET_BOOL delete_key.okay"), 2)
        self.assertEqual(self.present(), (set(), set()))

    def test_both_keys_and_a_declined_secret_key(self):
        rc, err = self.delete("--delete-secret-and-public-keys", "Carol", answers=b"y\ny\n")
        self.assertEqual(rc, 0, err)
        self.assertIn("GET_BOOL delete_key.secret.okay", err)
        self.assertIn("GET_BOOL delete_key.okay", err)
        self.assertEqual(self.present(), ({ALICE}, set()))

        # Declining the secret key ends that name quietly: both keys stay,
        # no failure, and the next name follows.
        self.fresh()
        rc, err = self.delete("--delete-secret-and-public-keys", "Carol", "Alice",
                              answers=b"n\ny\n")
        self.assertEqual(rc, 0, err)
        self.assertNotIn("delete key failed", err)
        self.assertEqual(self.present(), ({CAROL}, {CAROL}))

    def test_deleting_clears_the_owner_trust(self):
        r = self.run_ovk("--import-ownertrust", input=(ALICE + ":6:\n").encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        rc, err = self.delete("--batch", "--verbose", "--delete-keys", ALICE)
        self.assertEqual(rc, 0, err)
        self.assertIn("ownertrust information cleared", err)
        r = self.run_ovk("--export-ownertrust")
        self.assertNotIn(ALICE.encode(), r.stdout)


if __name__ == "__main__":
    unittest.main()
