"""The card editor (--card-edit) and the PIN menu (--change-pin) through
the real binary beside the rig's virtual reader: commands and answers on
the command descriptor, what the terminal shows on a pseudo-terminal, and
the card image checked afterwards.

Runs as the ctest card.rig.cli (card-rig around this file); without the
rig every test skips.
"""
import fcntl
import os
import pty
import select
import subprocess
import sys
import termios
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovktest import OVK  # noqa: E402
from test_card_status import DATA, CardCase, remove, rig, statuses  # noqa: E402

PIN = "123456"
ADMIN = "12345678"
RESET_CODE = "resetit!"
FPR = "0123456789ABCDEF0123456789ABCDEF01234567"
# The PINs the version 2 image lacks.
V2_PINS = "pin 81 31 32 33 34 35 36\npin 83 31 32 33 34 35 36 37 38\n"


def hx(data):
    """Bytes as the card image's hex digits."""
    return data.hex().upper()


class EditCase(CardCase):
    def image(self, tag):
        """Data object `tag` of the card image as hex digits without
        blanks ("" when empty), or None when absent."""
        found = None
        with open(self.card) as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == "do" and words[1] == tag:
                    found = "".join(words[2:]).upper()
        return found

    def pins(self):
        with open(self.card) as f:
            return {w[1]: bytes.fromhex("".join(w[2:])).decode()
                    for w in (line.split() for line in f) if w and w[0] == "pin"}

    def counters(self):
        """The retry counters of PW1, the Reset Code and PW3."""
        c4 = bytes.fromhex(self.image("C4"))
        return c4[4], c4[5], c4[6]

    def on_terminal(self, args, answers, extra=()):
        """Runs ovk with a pseudo-terminal as its console and `answers` on
        the command descriptor; the result gets .shown (the terminal) and
        .status (the status lines)."""
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        env = dict(os.environ, ORVIKHOME=self.home)
        cmd = [OVK, "--status-file", self.status_path, *extra]
        if answers is not None:
            cmd += ["--command-fd", "0"]
        p = subprocess.Popen(cmd + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=controlling_terminal,
                             pass_fds=(slave,), env=env)
        os.close(slave)
        shown = []
        try:
            p.stdin.write((answers or "").encode())
            p.stdin.close()
            p.stdin = None
            while True:
                ready, _, _ = select.select([master], [], [], 0.2)
                chunk = b""
                if ready:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:  # every holder of the terminal has gone
                        break
                    shown.append(chunk)
                if not chunk and p.poll() is not None:
                    break
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
            os.close(master)
        r = subprocess.CompletedProcess(p.args, p.returncode, out, err)
        r.shown = b"".join(shown).decode(errors="replace")
        with open(self.status_path) as f:
            r.status = statuses(f.read())
        return r

    def edit(self, answers, *commands, extra=()):
        args = ["--card-edit"]
        if commands:
            args += ["-", *commands]
        return self.on_terminal(args, answers, extra)


class DataObjectTest(EditCase):
    def test_data_object_commands(self):
        data = os.path.join(self.home, "data")
        with open(data, "wb") as f:
            f.write(bytes(range(256)) + b"x" * 44)
        name39 = "A" * 20, "B" * 17
        # what, answers after "admin", tag, stored value (None: unchanged),
        # a text the terminal shows
        rows = [
            ("name", "name\nDoe\nJohn Paul\n" + ADMIN, "5B", hx(b"Doe<<John<Paul"), None),
            ("name of 39", "name\n%s\n%s\n%s" % (*name39, ADMIN), "5B",
             hx(("%s<<%s" % name39).encode()), None),
            ("name of 40", "name\n%sA\n%s\n" % name39, "5B", None,
             "Error: Combined name too long (limit is 39 characters)."),
            ("name asked again", "name\nDo<e\nDo  e\nD\xc3\xb6e\nDoe\nJohn\n" + ADMIN, "5B",
             hx(b"Doe<<John"), 'Error: The "<" character may not be used.'),
            ("both parts empty", "name\n\n\n", "5B", None, None),
            ("url", "url\nhttp://k/1\n" + ADMIN, "5F50", hx(b"http://k/1"), None),
            ("url of 255", "url\n%s\n" % ("u" * 255), "5F50", None,
             "Error: URL too long (limit is 254 characters)."),
            ("url of 254", "url\n%s\n%s" % ("u" * 254, ADMIN), "5F50", hx(b"u" * 254), None),
            ("lang de", "lang\nde\n" + ADMIN, "5F2D", hx(b"de"), None),
            ("lang deen", "lang\ndeen\n" + ADMIN, "5F2D", hx(b"deen"), None),
            ("lang empty", "lang\n\n" + ADMIN, "5F2D", "", None),
            ("lang d", "lang\nd\n", "5F2D", None, "Error: invalid length of preference string."),
            ("lang dex", "lang\ndex\n", "5F2D", None, "Error: invalid length of preference string."),
            ("lang DE", "lang\nDE\n", "5F2D", None,
             "Error: invalid characters in preference string."),
            ("sex empty", "sex\n\n" + ADMIN, "5F35", hx(b"9"), None),
            ("sex M", "sex\nM\n" + ADMIN, "5F35", hx(b"1"), None),
            ("sex male", "sex\nmale\n", "5F35", None, "Error: invalid response."),
            ("cafpr blanks", "cafpr 2\n%s\n%s" % (" ".join(FPR[i:i + 2] for i in range(0, 40, 2)),
                                                   ADMIN), "CB", FPR, None),
            ("cafpr colons", "cafpr 2\n%s\n%s" % (":".join(FPR[i:i + 2] for i in range(0, 40, 2)),
                                                   ADMIN), "CB", FPR, None),
            ("cafpr colon blanks",
             "cafpr 3\n%s\n%s" % (": ".join(FPR[i:i + 2] for i in range(0, 40, 2)), ADMIN), "CC",
             FPR, None),
            ("cafpr 19 pairs", "cafpr 2\n%s\n" % FPR[:38], "CB", None,
             "Error: invalid formatted fingerprint."),
            ("cafpr 21 pairs", "cafpr 2\n%s00\n" % FPR, "CB", None,
             "Error: invalid formatted fingerprint."),
            ("cafpr double colon", "cafpr 2\n::%s\n" % FPR, "CB", None,
             "Error: invalid formatted fingerprint."),
            ("cafpr 4", "cafpr 4\n", "CB", None, "usage: cafpr N\n       1 <= N <= 3"),
            ("privatedo prompt", "privatedo 1\none\n" + PIN, "0101", hx(b"one"), None),
            ("privatedo file", "privatedo 3 < %s\n%s" % (data, PIN), "0103",
             hx((bytes(range(256)) + b"x" * 44)[:254]), None),
            ("privatedo 5", "privatedo 5\n", "0101", None, "usage: privatedo N\n       1 <= N <= 4"),
            ("privatedo missing file", "privatedo 4 < /nonexistent/file\n", "0104", None,
             "can't open `/nonexistent/file': No such file or directory"),
            ("privatedo directory", "privatedo 4 <%s\n" % self.home, "0104", None,
             "can't open `%s'" % self.home),
            ("login prompt", "login\njdoe\n" + ADMIN, "5E", hx(b"jdoe"), None),
            ("login file", "login < %s\n%s" % (data, ADMIN), "5E",
             hx((bytes(range(256)) + b"x" * 44)[:254]), None),
            ("login of 255", "login\n%s\n" % ("l" * 255), "5E", None,
             "Error: Login data too long (limit is 254 characters)."),
            ("forcesig", "forcesig\n" + ADMIN, "C4", "012020200300" + "03", None),
        ]
        for what, answers, tag, stored, text in rows:
            with self.subTest(what):
                self.insert("openpgp-v2.img", V2_PINS)
                self.addCleanup(remove)
                before = self.image(tag)
                r = self.edit("admin\n" + answers + "\nquit\n")
                remove()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(b"error", r.stderr.lower())
                if stored == "":  # cleared
                    self.assertIn(self.image(tag), (None, ""))
                else:
                    self.assertEqual(self.image(tag), before if stored is None else stored)
                if text:
                    self.assertIn(text, r.shown.replace("\r", ""))
                if stored is not None and tag != "5B":
                    self.assertIn("SC_OP_SUCCESS", r.status)
                if tag == "5B":
                    # The name is stored without a success line.
                    self.assertNotIn("SC_OP_SUCCESS", r.status)

    def test_wrong_admin_pin_is_logged_and_the_editor_goes_on(self):
        self.insert("openpgp-v2.img", V2_PINS)
        r = self.edit("admin\nurl\nhttp://k/1\n87654321\nsex\nf\n%s\nquit\n" % ADMIN)
        self.assertIn(b"error setting URL: bad passphrase", r.stderr)
        self.assertIn("SC_OP_FAILURE 2", r.status)
        self.assertEqual(self.image("5F35"), hx(b"2"))
        self.assertEqual(self.image("5F50"), None)
        self.assertEqual(r.returncode, 2)

    def test_end_of_input_stores_nothing(self):
        self.insert("openpgp-v2.img", V2_PINS)
        r = self.edit("admin\nurl\n")
        self.assertNotIn(b"Ohhhh", r.stderr)
        self.assertEqual(self.image("5F50"), None)
        self.assertFalse([s for s in r.status if s.startswith("SC_OP")], r.status)


class EditorTest(EditCase):
    def test_admin_mode_help_and_invalid_commands(self):
        self.insert("openpgp-v2.img", V2_PINS)
        r = self.edit("help\nNAME\nfoo\ndebug\nadmin\nhelp\nadmin\nadmin on\nadmin off\n"
                      "# a comment\nadmin verify\n%s\nName\n\n\nadmin verify\n87654321\n"
                      "name\nquit\n" % ADMIN)
        shown = r.shown.replace("\r", "")
        first_help, rest = shown.split("Admin-only command", 1)
        self.assertIn("quit       quit this menu\n", first_help)
        self.assertIn("verify     verify the PIN and list all data\n", first_help)
        self.assertNotIn("change card holder's name", first_help)
        self.assertEqual(shown.count("Invalid command  (try \"help\")"), 2)
        self.assertEqual(shown.count("Admin-only command"), 2)
        self.assertIn("name       change card holder's name\n", rest)
        self.assertIn("generate   generate new keys\n", rest)
        # admin, admin, on, off, verify, verify with a wrong PIN
        self.assertEqual(
            [line for line in shown.splitlines() if line.startswith("Admin commands")],
            ["Admin commands are allowed", "Admin commands are not allowed",
             "Admin commands are allowed", "Admin commands are not allowed",
             "Admin commands are allowed", "Admin commands are not allowed"])
        self.assertEqual(r.status.count("GET_HIDDEN passphrase.adminpin.ask"), 2)
        self.assertIn("SC_OP_FAILURE 2", r.status)
        # Name asked while admin mode was on (both parts empty: nothing sent).
        self.assertEqual(r.status.count("GET_LINE keygen.smartcard.surname"), 1)
        self.assertEqual(self.image("5B"), hx(b"Doe<<Alice"))
        self.assertEqual(self.counters()[2], 2)

    def test_list_after_cafpr_shows_the_new_fingerprint(self):
        self.insert("openpgp-v2.img", V2_PINS)
        r = self.edit("admin\ncafpr 1\n%s\n%s\nlist\nquit\n" % (FPR, ADMIN),
                      extra=("--with-colons",))
        listings = [line for line in r.stdout.decode().splitlines() if line.startswith("cafpr:")]
        self.assertEqual(len(listings), 2, r.stdout)
        self.assertNotIn(FPR, listings[0])
        self.assertIn(FPR, listings[1])

    def test_verify(self):
        self.insert("openpgp-v2.img", V2_PINS)
        r = self.edit("verify\n654321\nverify\n%s\nquit\n" % PIN)
        self.assertIn("SC_OP_FAILURE 2", r.status)
        self.assertEqual(self.counters()[0], 3)  # the right PIN resets the counter
        self.assertEqual(r.status.count("GET_HIDDEN passphrase.pin.ask"), 2)

    def test_certificates_are_not_supported(self):
        self.insert("openpgp-v2.img", V2_PINS)
        cert = os.path.join(self.home, "cert")
        with open(cert, "wb") as f:
            f.write(b"\x30\x03\x02\x01\x01")
        out = os.path.join(self.home, "out")
        r = self.edit("readcert 2 > %s\nreadcert 3 %s\nreadcert 3 > %s\nadmin\n"
                      "writecert 3 %s\nwritecert 3 < %s\nquit\n" % (out, out, out, cert, cert))
        shown = r.shown.replace("\r", "")
        self.assertIn("usage: readcert 3 > FILE", shown)
        self.assertEqual(shown.count("usage error: redirection to file required"), 2)
        self.assertIn(b"error reading certificate from card: not supported", r.stderr)
        self.assertIn(b"error writing certificate to card: not supported", r.stderr)
        self.assertFalse(os.path.exists(out))

    def test_command_list_without_quit(self):
        self.insert("openpgp-v2.img", V2_PINS)
        # Batch mode ends the editor; otherwise the prompt takes over.
        r = self.edit(None, "list", extra=("--batch",))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse([s for s in r.status if s.startswith("GET_")], r.status)
        r = self.edit("quit\n", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.status.count("GET_LINE cardedit.prompt"), 1)
        # No list, no command descriptor, batch mode: nothing to read from.
        r = self.edit(None, extra=("--batch",))
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"can't do this in batch mode", r.stderr)


class PinMenuTest(EditCase):
    def change_pin(self, answers, *args):
        return self.on_terminal(["--change-pin", *args], answers)

    def test_menu_on_a_version_2_card(self):
        self.insert("rsa3k-card-a.img")
        r = self.change_pin("11\n1\n%s\n654321\n654321\n"
                            "3\n%s\n87654321\n87654321\n"
                            "4\n87654321\nnewreset\nnewreset\n"
                            "2\n87654321\n111111\n111111\nq\n" % (PIN, ADMIN))
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = r.shown.replace("\r", "")
        self.assertEqual(shown.count("PIN changed."), 2)
        self.assertIn("Reset Code set.", shown)
        self.assertIn("PIN unblocked and new PIN set.", shown)
        # The first answer (two characters) only showed the menu again.
        self.assertEqual(shown.count("4 - set the Reset Code"), 6)
        self.assertEqual(self.pins(), {"81": "111111", "83": "87654321", "RC": "newreset"})
        self.assertEqual(r.status.count("SC_OP_SUCCESS"), 4)
        self.assertEqual(self.counters(), (3, 3, 3))
        self.assertIn(b"OpenPGP card no. D276000124010200FFFF000000420000 detected", r.stderr)

    def test_reset_code_on_a_version_1_card(self):
        self.insert("openpgp-v11.img")
        with open(self.card) as f:
            before = f.read()
        r = self.change_pin("4\nq\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("This command is only available for version 2 cards", r.shown)
        self.assertFalse([s for s in r.status if s.startswith(("GET_HIDDEN", "SC_OP"))], r.status)
        with open(self.card) as f:
            self.assertEqual(f.read(), before)
        # The PIN itself changes as on a version 2 card.
        r = self.change_pin("1\n%s\n654321\n654321\nq\n" % PIN)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("PIN changed.", r.shown)
        self.assertEqual(self.pins()["81"], "654321")
        self.assertEqual(self.counters(), (3, 3, 3))
        r = self.change_pin("", "1")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"This command is only available for version 2 cards", r.stderr)

    def test_unblock_with_the_reset_code(self):
        self.insert("rsa3k-card-a.img", "do C4 01 20 20 20 00 03 03\n")
        r = self.change_pin("%s\n222222\n222222\n" % RESET_CODE, "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("PIN changed.", r.shown)
        self.assertEqual(self.pins()["81"], "222222")
        self.assertEqual(self.counters()[0], 3)
        remove()
        # A card without a Reset Code.
        self.insert("openpgp-v2.img", V2_PINS)
        r = self.change_pin("", "1")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"Reset Code not or not anymore available", r.stderr)

    def test_editor_passwd_without_admin_mode_changes_the_pin_once(self):
        self.insert("openpgp-v2.img", V2_PINS)
        r = self.edit("passwd\n%s\n%s\n%s\nquit\n" % (PIN, "222222", "222222"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("1 - change PIN", r.shown)
        self.assertIn("PIN changed.", r.shown)
        self.assertEqual(self.pins()["81"], "222222")

    def test_wrong_pin_and_batch_mode(self):
        self.insert("openpgp-v2.img", V2_PINS)
        r = self.change_pin("1\n999999\n654321\n654321\nq\n")
        self.assertIn("Error changing the PIN: bad passphrase", r.shown)
        self.assertEqual(self.counters()[0], 2)
        r = self.on_terminal(["--batch", "--change-pin"], None)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"can't do this in batch mode", r.stderr)

    def test_no_pin_in_any_output(self):
        self.insert("rsa3k-card-a.img")
        log = os.path.join(self.home, "log.txt")
        r = self.on_terminal(["--change-pin"], "1\n%s\n654321\n654321\nq\n" % PIN,
                             extra=("--debug-all", "--logger-file", log, "--verbose"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log, "rb") as f:
            logged = f.read()
        with open(self.status_path, "rb") as f:
            status = f.read()
        for pin in (PIN, "654321"):
            for where, text in (("stdout", r.stdout), ("stderr", r.stderr), ("log", logged),
                                ("status", status), ("terminal", r.shown.encode())):
                self.assertNotIn(pin.encode(), text, where)
                self.assertNotIn(pin.encode().hex().encode(), text.lower(), where)


class GenerateTest(EditCase):
    def forced(self):
        return self.image("C4")[:2] == "00"

    def test_forced_signature_pin_is_set_again(self):
        # The generation is canceled at a user ID that is refused (an "@"
        # in the name without a mail address); a wrong PIN fails the check
        # before it.
        for what, answers in (("generation canceled",
                               "n\n%s\n%s\n\n\n\n0\nCard@Holder\n\n\n" % (ADMIN, PIN)),
                              ("wrong PIN", "n\n%s\n654321\n" % ADMIN)):
            with self.subTest(what):
                self.insert("openpgp-factory.img")
                self.assertTrue(self.forced())
                r = self.edit("admin\ngenerate\n%s%s\nquit\n" % (answers, ADMIN))
                self.assertTrue(self.forced(), r.stderr)
                self.assertIn("Please note that the factory settings of the PINs are\n"
                              "   PIN = `975310'     Admin PIN = `97531086'", r.shown.replace("\r", ""))
                self.assertIn("GET_LINE cardedit.genkeys.backup_enc", r.status)
                self.assertNotIn(b"error setting forced signature PIN flag", r.stderr)
                remove()

    def test_failed_key_size_change(self):
        self.insert("openpgp-factory.img")
        p = self.start("--card-edit")
        p.stdin.write(("admin\ngenerate\nn\n%s\n%s\n" % (ADMIN, PIN)).encode())
        p.stdin.flush()
        self.wait_status("GET_LINE cardedit.genkeys.size")
        rig("fault", "sw 6A80")
        code, out, err, status = self.finish(
            p, ("3072\n\n\n\n%s\n0\nCard@Holder\n\n\nquit\n" % ADMIN).encode())
        self.assertIn(b"error changing size of key 1 to 3072 bits", err)
        self.assertTrue(self.forced(), err)
        # Asked again for the same slot after the card was read anew.
        self.assertEqual(status.count("GET_LINE cardedit.genkeys.size"), 4)

    def test_card_errors_end_the_dialogue(self):
        # The card fails the first command of the dialogue, or is pulled
        # then: reported, the signature PIN as it was, never a crash.
        for fault in ("sw 6F00", "remove"):
            with self.subTest(fault):
                self.insert("rsa3k-card-a.img", "do C4 00 20 20 20 03 03 03\n")
                try:
                    # A pulled card is not asked for again.
                    p = self.start("--limit-card-insert-tries", "1", "--card-edit")
                    self.wait_status("GET_LINE cardedit.prompt")
                    rig("fault", fault)
                    code, out, err, status = self.finish(p, b"admin\ngenerate\nquit\n")
                finally:
                    remove()
                self.assertEqual(code, 2, err)
                self.assertNotIn(b"Ohhhh", err)
                self.assertNotIn(b"fatal", err)
                self.assertTrue(b"key operation not possible" in err
                                or b"error getting current key info" in err, err)
                self.assertTrue(self.forced(), err)
                self.assertNotIn(b"card key creation", err)  # generation never started
                self.assertFalse([x for x in status if x.startswith(("GET_BOOL", "GET_HIDDEN"))],
                                 status)

    def test_keys_on_the_card_and_a_cardholder_name(self):
        self.insert("rsa3k-card-a.img")
        r = self.edit("admin\ngenerate\nn\nn\nquit\n")
        self.assertIn("GET_BOOL cardedit.genkeys.replace_keys", r.status)
        self.assertNotIn("factory settings", r.shown)
        self.assertNotIn("GET_HIDDEN passphrase.pin.ask", r.status)


class KeyEditorCardTest(EditCase):
    """The key editor's card commands reach the card's dialogues: the slots
    a key's usage allows, the replace question, the subkey dialogue."""
    ERIN = "FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415"

    def test_keytocard_and_addcardkey_ask_the_card(self):
        self.insert("rsa3k-card-a.img")
        key = os.path.join(DATA, "..", "import", "sq-erin.key")
        self.assertEqual(self.run_ovk("--batch", "--import", key).returncode, 0)
        # The encryption subkey: slot 1 is refused, slot 2 replaces (no).
        r = self.on_terminal(["--edit-key", self.ERIN],
                             "toggle\nkey 2\nkeytocard\n1\n2\nn\nkey 1\nkey 3\nkeytocard\n"
                             "toggle\naddcardkey\n\nquit\n")
        self.assertIn("Please select where to store the key:\n   (2) Encryption key\n", r.shown)
        self.assertIn("Invalid selection.", r.shown)
        self.assertIn("GET_BOOL cardedit.genkeys.replace_key", r.status)
        self.assertIn("You must select exactly one key.", r.shown)
        self.assertIn("Please select the type of key to generate:", r.shown)
        self.assertNotIn(b"bug", r.stderr)
        self.assertIn(r.returncode, (0, 2), r.stderr)


if __name__ == "__main__":
    unittest.main()
