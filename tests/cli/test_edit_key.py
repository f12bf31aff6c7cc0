"""The key editor over the real binary: keys brought in with --import from
the peers' fixtures, the listings on a pseudo-terminal and on standard
output compared with golden files, the dialogue through --command-fd and
--status-fd, and bad input of every kind.

Set OVK_UPDATE_GOLDEN=1 to rewrite the golden files (check them by hand)."""
import fcntl
import os
import pty
import select
import subprocess
import termios
import unittest

from ovktest import OVK, OvkTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
GOLDEN = os.path.join(DATA, "keymgmt", "keyedit")
ERIN = "FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415"


def fixture(name):
    return os.path.join(DATA, name)


class EditKeyTest(OvkTestCase):
    def setUp(self):
        super().setUp()
        self.env = {"ORVIKHOME": self.home, "TZ": "UTC"}

    def import_keys(self, *names):
        r = self.run_ovk("--batch", "--import", *[fixture(n) for n in names])
        self.assertEqual(r.returncode, 0, r.stderr)

    def on_terminal(self, *args, typed=b"", stdin=None):
        """Runs ovk with a pseudo-terminal as its console; returns the
        result and what the terminal showed."""
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR  # line feeds as written
        attrs[3] &= ~termios.ECHO   # the typed answers are not shown
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        env = dict(os.environ)
        env.update(self.env)
        p = subprocess.Popen([OVK, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=controlling_terminal,
                             pass_fds=(slave,), env=env)
        os.close(slave)
        if typed:
            os.write(master, typed)
        shown = []

        def drain(wait):
            while True:
                ready, _, _ = select.select([master], [], [], wait)
                if not ready:
                    return
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                shown.append(chunk)

        try:
            out, err = p.communicate(stdin, timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
        drain(0.2)
        os.close(master)
        return subprocess.CompletedProcess(p.args, p.returncode, out, err), b"".join(shown)

    def assert_golden(self, name, actual):
        path = os.path.join(GOLDEN, name)
        if os.environ.get("OVK_UPDATE_GOLDEN"):
            os.makedirs(GOLDEN, exist_ok=True)
            with open(path, "wb") as f:
                f.write(actual)
        with open(path, "rb") as f:
            self.assertEqual(actual.decode(), f.read().decode())

    # ---- listings ----

    def test_human_listing_of_a_key_with_its_secret_key(self):
        self.import_keys("import/sq-erin.key")
        r, shown = self.on_terminal("--batch", "--edit-key", ERIN, "uid 2", "key 1", "list",
                                    "fpr", "pref", "showpref", "toggle", "quit")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_golden("erin-human.txt", shown)

    def test_colon_listing(self):
        self.import_keys("import/sq-erin.key", "interop/js-alice.cert")
        for name, fpr_or_name in (("erin-colon.txt", ERIN), ("alice-colon.txt", "Alice")):
            with self.subTest(key=name):
                r, shown = self.on_terminal("--batch", "--with-colons", "--edit-key",
                                            fpr_or_name, "uid 1", "quit")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_golden(name, r.stdout)

    def test_check_with_and_without_the_certifier(self):
        self.import_keys("import/sq-erin-certified.cert")
        r, alone = self.on_terminal("--batch", "--edit-key", ERIN, "check", "quit")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.import_keys("interop/sq-carol.cert")
        r, certified = self.on_terminal("--batch", "--edit-key", ERIN, "check", "uid 2",
                                        "check", "quit")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_golden("erin-check.txt", alone + b"----\n" + certified)

    def test_revoked_user_id_and_preferences_of_an_openpgpjs_key(self):
        self.import_keys("interop/js-alice.cert")
        r, shown = self.on_terminal("--batch", "--edit-key", "Alice", "check", "showpref",
                                    "quit")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_golden("alice-human.txt", shown)

    # ---- the dialogue ----

    def test_command_descriptor_session(self):
        self.import_keys("import/sq-erin.key")
        answers = b"uid 2\nkey 1\nhelp\ncheck\nsave\n"
        r, shown = self.on_terminal("--status-fd", "1", "--command-fd", "0", "--edit-key",
                                    ERIN, stdin=answers)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"[ORVIK:] GET_LINE keyedit.prompt\n[ORVIK:] GOT_IT\n" * 5)
        self.assertIn(b"Key not changed so no update needed.\n", shown)

    def test_odd_answers_never_crash(self):
        self.import_keys("import/sq-erin.key", "import/js-grace.cert")
        # (key, answers, texts that must be shown)
        rows = [
            (ERIN, b"frob\nuid 3\nuid 4294967296\nkey 99999999999999999999\nkey -1\n"
                   b"uid " + b"f" * 40 + b"\nuid " + b"g" * 40 + b"\nuid " + b"1" * 41 + b"\n"
                   b"\x01\x02\x03\n" + b"x" * 5000 + b"\n"
                   b"delsig\nxsign\nn\nsetpref\n?\nquit\n",
             [b"Invalid command  (try \"help\")\n", b"No user ID with index 3\n",
              b"No user ID with index 2147483647\n", b"No subkey with index 2147483647\n",
              b"No subkey with index -1\n", b"No user ID with hash " + b"f" * 40 + b"\n",
              b"No user ID with hash " + b"g" * 40 + b"\n",
              b"No user ID with index 2147483647\n",
              b"You must select at least one user ID.\n", b"Set preference list to:\n"]),
            # Odd answers to the yes/no questions count as no.
            (ERIN, b"sign\n\x04\nsign\nmaybe\nquit\n", [b"Hint: Select the user IDs to sign\n"]),
            # The end of the descriptor's input is Control-D: quit.
            ("Grace", b"list\n", []),
        ]
        for key, answers, texts in rows:
            with self.subTest(key=key, answers=answers[:40]):
                r, shown = self.on_terminal("--status-fd", "1", "--command-fd", "0",
                                            "--edit-key", key, stdin=answers)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(b"bug", r.stderr)
                for text in texts:
                    self.assertIn(text, shown)

    def test_end_of_input_on_the_console_quits(self):
        self.import_keys("import/js-grace.cert")
        r, shown = self.on_terminal("--edit-key", "Grace", typed=b"uid 1\n\x04")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(shown.count(b"ovk> "), 2)

    def test_batch_command_list_quits_without_saving(self):
        self.import_keys("import/js-grace.cert")
        with open(os.path.join(self.home, "pubring.ovk"), "rb") as f:
            before = f.read()
        r, shown = self.on_terminal("--batch", "--edit-key", "Grace", "uid 1", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"(1)* Grace <grace@example.org>", shown)
        with open(os.path.join(self.home, "pubring.ovk"), "rb") as f:
            self.assertEqual(f.read(), before)
        r, _ = self.on_terminal("--batch", "--edit-key", "Grace")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"can't do this in batch mode", r.stderr)

    def test_import_runs_the_preference_update_outside_batch_mode(self):
        # Alice's key names digests this system lacks; with her secret key
        # present the import offers "updpref" through the editor.
        r = self.run_ovk("--no-tty", "--status-fd", "1", "--command-fd", "0", "--import",
                         fixture("interop/js-alice.key"), input=b"n\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"[ORVIK:] GET_BOOL keyedit.setpref.okay\n[ORVIK:] GOT_IT\n", r.stdout)
        r = self.run_ovk("--batch", "--status-fd", "1", "--import", fixture("interop/js-alice.key"))
        self.assertNotIn(b"keyedit", r.stdout)

    def test_missing_key_is_an_error(self):
        self.import_keys("import/js-grace.cert")
        for args in (["--edit-key", "nobody@example.org", "list"],
                     ["--sign-key", "nobody@example.org"],
                     ["--lsign-key", "nobody@example.org"]):
            with self.subTest(args=args):
                r, _ = self.on_terminal("--batch", *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b'key "nobody@example.org" not found: public key not found\n',
                              r.stderr)


if __name__ == "__main__":
    unittest.main()
