"""The status stream and the command descriptor over the real binary: a
passphrase message decrypted with every answer coming from --command-fd,
the status lines compared byte for byte."""
import os
import unittest

from ovktest import OvkTestCase

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "interop")
MESSAGE = os.path.join(DATA, "js-sym-aes256.pgp")
PASS = b"interop-pass"

# What a good decryption with the passphrase from the command descriptor
# writes to the status stream, in order.
DECRYPTED = [
    b"[ORVIK:] NEED_PASSPHRASE_SYM 9 3 8",
    b"[ORVIK:] GET_HIDDEN passphrase.enter",
    b"[ORVIK:] GOT_IT",
    b"[ORVIK:] BEGIN_DECRYPTION",
    b"[ORVIK:] PLAINTEXT 62 1798325983 ",
    b"[ORVIK:] PLAINTEXT_LENGTH 85",
]
FINISHED = [
    b"[ORVIK:] DECRYPTION_OKAY",
    b"[ORVIK:] GOODMDC",
    b"[ORVIK:] END_DECRYPTION",
]


class CommandFdTest(OvkTestCase):
    def setUp(self):
        super().setUp()
        with open(os.path.join(DATA, "plain.txt"), "rb") as f:
            self.plain = f.read()
        self.out = os.path.join(self.home, "out")

    def decrypt(self, answers, *extra):
        r = self.run_ovk("--no-tty", "--status-fd", "1", "--command-fd", "0", *extra,
                         "-o", self.out, MESSAGE, input=answers)
        return r, r.stdout.splitlines()

    def read(self, name):
        with open(os.path.join(self.home, name), "rb") as f:
            return f.read()

    def test_passphrase_from_the_command_descriptor(self):
        r, status = self.decrypt(PASS + b"\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(status, DECRYPTED + FINISHED)
        self.assertEqual(self.read("out"), self.plain)
        self.assertNotIn(PASS, r.stdout + r.stderr)

    def test_overwrite_questions(self):
        # (answers after the passphrase, the extra questions asked, what
        # ends up in "out", the file the data went to)
        rows = [
            (b"y\n", [b"[ORVIK:] GET_BOOL openfile.overwrite.okay", b"[ORVIK:] GOT_IT"],
             self.plain, "out"),
            (b"n\n" + os.path.join(self.home, "new.txt").encode() + b"\n", [b"[ORVIK:] GET_BOOL openfile.overwrite.okay", b"[ORVIK:] GOT_IT",
                               b"[ORVIK:] GET_LINE openfile.askoutname", b"[ORVIK:] GOT_IT"],
             b"old\n", "new.txt"),
            # End of input as a file name is no name: nothing is written.
            (b"n\n\x04\n", [b"[ORVIK:] GET_BOOL openfile.overwrite.okay", b"[ORVIK:] GOT_IT",
                            b"[ORVIK:] GET_LINE openfile.askoutname", b"[ORVIK:] GOT_IT"],
             b"old\n", None),
        ]
        for answers, asked, left, written in rows:
            with self.subTest(answers=answers):
                for name in os.listdir(self.home):
                    if name not in ("pubring.ovk", "secring.ovk") and not name.endswith(".lock"):
                        os.remove(os.path.join(self.home, name))
                with open(self.out, "wb") as f:
                    f.write(b"old\n")
                r, status = self.decrypt(PASS + b"\n" + answers)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(status, DECRYPTED + asked + FINISHED)
                self.assertEqual(self.read("out"), left)
                if written and written != "out":
                    self.assertEqual(self.read(written), self.plain)
                if written is None:
                    self.assertFalse([n for n in os.listdir(self.home) if "\x04" in n])

    def test_batch_refuses_to_overwrite(self):
        with open(self.out, "wb") as f:
            f.write(b"old\n")
        r = self.run_ovk("--batch", "--passphrase", PASS.decode(), "-o", self.out, MESSAGE)
        self.assertEqual(self.read("out"), b"old\n")
        r = self.run_ovk("--batch", "--yes", "--passphrase", PASS.decode(), "-o", self.out,
                         MESSAGE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("out"), self.plain)


if __name__ == "__main__":
    unittest.main()
