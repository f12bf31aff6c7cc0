"""The key generation dialogue over the real binary: every question answered
through --command-fd (the questions seen as GET_* status lines), then the
key it made as --list-keys shows it; one run on a terminal for the console
texts, the user-ID change loop and a mistyped passphrase."""
import os
import pty
import select
import time
import unittest

import ovktest
from ovktest import OvkTestCase

NAME = b"Alice Example\nalice@example.org\n\n"
NO_PASSPHRASE = b"\ny\n"
# The questions of a whole run after the key type and its sizes.
REST = ["GET_LINE keygen.valid", "GET_LINE keygen.name", "GET_LINE keygen.email",
        "GET_LINE keygen.comment", "GET_HIDDEN passphrase.enter"]
NO_PASSPHRASE_ASKED = REST + ["GET_BOOL keygen.passphrase.empty.okay"]


def status(r, keyword):
    return [l for l in r.stdout.decode().splitlines() if l.split()[1:2] == [keyword]]


def asked(r):
    return [l.split(None, 1)[1] for l in r.stdout.decode().splitlines()
            if l.startswith("[ORVIK:] GET_")]


class GenKeyDialogueTest(OvkTestCase):
    def gen(self, answers, *extra):
        return self.run_ovk("--no-tty", "--status-fd", "1", "--command-fd", "0", *extra,
                            "--gen-key", input=answers)

    def made(self, r):
        """The KEY_CREATED line of a run that made a key."""
        created = status(r, "KEY_CREATED")
        if not created and b"not supported" in r.stderr:
            self.skipTest("key creation is not part of this build")
        self.assertEqual(len(created), 1, r.stdout + r.stderr)
        return created[0].split()

    def keys(self):
        """The colon records of the public ring: (record, fields) pairs."""
        r = self.run_ovk("--with-colons", "--fixed-list-mode", "--list-keys")
        self.assertEqual(r.returncode, 0, r.stderr)
        return [l.split(":") for l in r.stdout.decode().splitlines()
                if l.split(":")[0] in ("pub", "sub", "uid")]

    def nothing_stored(self):
        ring = os.path.join(self.home, "pubring.ovk")
        return not os.path.exists(ring) or os.path.getsize(ring) == 0

    def test_key_types_and_sizes(self):
        # (answers to the type and size questions, the questions asked
        # before the validity, extra options, the records listed as
        # (record, length, algorithm, capabilities))
        rows = [
            ("default is RSA and RSA", b"\n1024\n", ["keygen.algo", "keygen.size"], [],
             [("pub", "1024", "1", "scESC"), ("sub", "1024", "1", "e")]),
            ("invalid choices ask again", b"5\n7\nabc\n4\n1024\n",
             ["keygen.algo"] * 4 + ["keygen.size"], [], [("pub", "1024", "1", "scSC")]),
            ("sizes out of range ask again, odd sizes round up", b"4\n512\n16385\n-1\n1025\n",
             ["keygen.algo"] + ["keygen.size"] * 4, [], [("pub", "1056", "1", "scSC")]),
            ("DSA and Elgamal share one size", b"2\n1088\n", ["keygen.algo", "keygen.size"], [],
             [("pub", "2048", "17", "scESC"), ("sub", "1088", "16", "e")]),
            ("DSA sign only", b"3\n1024\n", ["keygen.algo", "keygen.size"], [],
             [("pub", "1024", "17", "scSC")]),
            ("expert: RSA without encryption", b"8\ne\nq\n1024\n",
             ["keygen.algo", "keygen.flags", "keygen.flags", "keygen.size"], ["--expert"],
             [("pub", "1024", "1", "scSC")]),
            ("expert: RSA with authentication", b"8\nA\nE\nS\n\n1024\n",
             ["keygen.algo"] + ["keygen.flags"] * 4 + ["keygen.size"], ["--expert"],
             [("pub", "1024", "1", "caCA")]),
            ("expert: DSA offers no encryption toggle", b"7\nE\nxx\nQ\n1024\n",
             ["keygen.algo"] + ["keygen.flags"] * 3 + ["keygen.size"], ["--expert"],
             [("pub", "1024", "17", "scSC")]),
            ("expert: every capability off is the default usage", b"8\nS\nE\nQ\n1024\n",
             ["keygen.algo"] + ["keygen.flags"] * 3 + ["keygen.size"], ["--expert"],
             [("pub", "1024", "1", "escaESCA")]),
            ("expert: the subkey size is asked; 512 is still too small for RSA",
             b"1\n1024\n512\n1024\n", ["keygen.algo"] + ["keygen.size"] * 3, ["--expert"],
             [("pub", "1024", "1", "scESC"), ("sub", "1024", "1", "e")]),
        ]
        for what, answers, questions, extra, listed in rows:
            with self.subTest(what):
                for name in os.listdir(self.home):
                    os.remove(os.path.join(self.home, name))
                r = self.gen(answers + b"0\n" + NAME + NO_PASSPHRASE, *extra)
                self.assertEqual(asked(r), ["GET_LINE " + q for q in questions] + NO_PASSPHRASE_ASKED,
                                 r.stderr)
                letter = self.made(r)[2]
                self.assertEqual(letter, "B" if len(listed) > 1 else "P")
                keys = [(f[0], f[2], f[3], f[11]) for f in self.keys() if f[0] != "uid"]
                self.assertEqual(sorted(keys), sorted(listed))

    def test_validity(self):
        rows = [
            (b"0\n", 0, 1),
            (b"2w\n", 2 * 604800, 1),
            (b"1x\n2yy\n49711\n1y\n", 31536000, 4),
        ]
        for answers, seconds, times in rows:
            with self.subTest(answers=answers):
                for name in os.listdir(self.home):
                    os.remove(os.path.join(self.home, name))
                r = self.gen(b"4\n1024\n" + answers + NAME + NO_PASSPHRASE)
                self.assertEqual(asked(r).count("GET_LINE keygen.valid"), times)
                self.made(r)
                pub = [f for f in self.keys() if f[0] == "pub"][0]
                expires = int(pub[6]) - int(pub[5]) if pub[6] else 0
                # The interval counts from the question, a moment before the
                # key's creation time.
                self.assertLessEqual(abs(expires - seconds), 5 if seconds else 0)

    def test_user_id_rules(self):
        # (answers from the name on, the user ID listed, extra options)
        rows = [
            (b"1Alice\nAl\nA<b>c Example\nAlice Example\nnot-an-address\nalice@example.org\n(x)\nat work\n",
             "Alice Example (at work) <alice@example.org>", []),
            (b"Alice Example\n\n\n", "Alice Example", []),
            (b"Al\nx y z\n(x)\nnote\n", "Al (note) <x y z>", ["--allow-freeform-uid"]),
            (b"alice@example.org\n\n\n", "alice@example.org", ["--allow-freeform-uid"]),
        ]
        for answers, uid, extra in rows:
            with self.subTest(uid=uid):
                for name in os.listdir(self.home):
                    os.remove(os.path.join(self.home, name))
                r = self.gen(b"4\n1024\n0\n" + answers + NO_PASSPHRASE, *extra)
                self.made(r)
                self.assertEqual([f[9] for f in self.keys() if f[0] == "uid"], [uid])
        # Counted: every refusal asks that piece again.
        r = self.gen(b"4\n1024\n0\n" + rows[0][0] + NO_PASSPHRASE)
        self.assertEqual(asked(r).count("GET_LINE keygen.name"), 4)
        self.assertEqual(asked(r).count("GET_LINE keygen.email"), 2)
        self.assertEqual(asked(r).count("GET_LINE keygen.comment"), 2)

    def test_address_in_the_name_cannot_be_confirmed_by_a_driver(self):
        r = self.gen(b"4\n1024\n0\nalice@example.org\n\n\n")
        self.assertIn(b"Key generation canceled.", r.stderr)
        self.assertEqual(status(r, "KEY_CREATED"), [])
        self.assertNotIn("GET_HIDDEN passphrase.enter", asked(r))
        self.assertTrue(self.nothing_stored())

    def test_passphrase(self):
        # (answers to the passphrase questions, the questions asked, protected)
        rows = [
            (b"secret words\n", ["GET_HIDDEN passphrase.enter"], True),
            (b"\ny\n", ["GET_HIDDEN passphrase.enter", "GET_BOOL keygen.passphrase.empty.okay"], False),
            (b"\nn\nsecret words\n", ["GET_HIDDEN passphrase.enter",
                                      "GET_BOOL keygen.passphrase.empty.okay",
                                      "GET_HIDDEN passphrase.enter"], True),
        ]
        for answers, questions, protected in rows:
            with self.subTest(answers=answers):
                for name in os.listdir(self.home):
                    os.remove(os.path.join(self.home, name))
                r = self.gen(b"4\n1024\n0\n" + NAME + answers)
                self.assertEqual(asked(r), ["GET_LINE keygen.algo", "GET_LINE keygen.size"] + REST[:-1]
                                 + questions)
                self.made(r)
                self.assertNotIn(b"secret words", r.stdout + r.stderr)
                with open(os.path.join(self.home, "secring.ovk"), "rb") as f:
                    secring = f.read()
                self.assertNotIn(b"secret words", secring)
                p = self.run_ovk("--list-packets", os.path.join(self.home, "secring.ovk"))
                self.assertEqual(b"protect" in p.stdout, protected, p.stdout)

    def test_closing_the_descriptor_at_each_question_makes_no_key(self):
        answers = [b"4\n", b"1024\n", b"0\n", b"Alice Example\n", b"alice@example.org\n", b"\n",
                   b"\n"]
        for cut in range(len(answers) + 1):
            with self.subTest(answered=cut):
                for name in os.listdir(self.home):
                    os.remove(os.path.join(self.home, name))
                r = self.gen(b"".join(answers[:cut]))
                self.assertEqual(status(r, "KEY_CREATED"), [])
                self.assertTrue(self.nothing_stored())


class Terminal:
    """The binary on a pseudo-terminal: what it showed, and keystrokes."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ.update(env)
            os.execv(argv[0], argv)
        self.seen = b""
        self.ended = False

    def read(self, text=None, timeout=60):
        """Reads until `text` has appeared (then returns what came up to its
        end) or, without a text, until the program ends; at most `timeout`
        seconds."""
        end = time.time() + timeout
        while (text is None or text not in self.seen) and not self.ended and time.time() < end:
            if select.select([self.fd], [], [], 1)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                self.ended = not chunk
                self.seen += chunk
        if text is None or text not in self.seen:
            shown, self.seen = self.seen, b""
        else:
            cut = self.seen.index(text) + len(text)
            shown, self.seen = self.seen[:cut], self.seen[cut:]
        return shown

    def say(self, text):
        os.write(self.fd, text + b"\n")

    def close(self):
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


class GenKeyConsoleTest(OvkTestCase):
    def test_console_dialogue(self):
        # (what is typed, the texts shown after it, the prompt that follows)
        script = [
            (None, [b"(1) RSA and RSA (default)"], b"Your selection? "),
            (b"9", [b"Invalid selection."], b"Your selection? "),
            (b"4", [b"RSA keys may be between 1024 and 16384 bits long."],
             b"What keysize do you want? (2048) "),
            (b"100000", [b"RSA keysizes must be in the range 1024-16384"],
             b"What keysize do you want? (2048) "),
            (b"1030", [b"Requested keysize is 1030 bits", b"rounded up to 1056 bits",
                       b"<n>w = key expires in n weeks"], b"Key is valid for? (0) "),
            (b"3", [b"Key expires at "], b"Is this correct? (y/N) "),
            (b"y", [b"Real Name, an"], b"Real name: "),
            (b"Al", [b"Name must be at least 5 characters long"], b"Real name: "),
            (b"Bob Example", [], b"Email address: "),
            (b"", [], b"Comment: "),
            (b"", [b'You selected this USER-ID:\r\n    "Bob Example"'],
             b"Change (N)ame, (C)omment, (E)mail or (O)kay/(Q)uit? "),
            (b"okay", [], b"Change (N)ame, (C)omment, (E)mail or (O)kay/(Q)uit? "),
            # Only the address is asked again.
            (b"e", [], b"Email address: "),
            (b"bob@example.org", [b'"Bob Example <bob@example.org>"'],
             b"Change (N)ame, (C)omment, (E)mail or (O)kay/(Q)uit? "),
            (b"O", [b"You need a Passphrase"], b"Enter passphrase: "),
            (b"one", [], b"Repeat passphrase: "),
            (b"two", [b"passphrase not correctly repeated; try again."], b"Enter passphrase: "),
            (b"three", [], b"Repeat passphrase: "),
        ]
        prompts = {prompt for _, _, prompt in script}
        term = Terminal([ovktest.OVK, "--gen-key"], {"ORVIKHOME": self.home})
        try:
            for typed, texts, prompt in script:
                if typed is not None:
                    term.say(typed)
                shown = term.read(prompt)
                # Exactly the one question expected, and nothing asked between.
                self.assertEqual([p for p in prompts if p in shown], [prompt], (typed, shown))
                for text in texts:
                    self.assertIn(text, shown, typed)
            term.say(b"three")
            rest = term.read(timeout=120)
        finally:
            code = term.close()
        self.assertNotIn(b"three", rest)
        if b"not supported" in rest:
            self.skipTest("key creation is not part of this build")
        self.assertEqual(code, 0, rest)
        self.assertIn(b"public and secret key created and signed.", rest)
        r = self.run_ovk("--with-colons", "--fixed-list-mode", "--list-keys")
        self.assertIn(b":Bob Example <bob@example.org>:", r.stdout)
        self.assertIn(b"pub:u:1056:1:", r.stdout)


if __name__ == "__main__":
    unittest.main()
