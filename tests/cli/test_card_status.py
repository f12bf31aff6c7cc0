"""The card through the real binary, beside the rig's virtual reader
(tests/support/card-rig): the card status listing in both forms, decrypting
with a key on the card, the PIN failures, and the insert-card and
change-card dialogues. PINs travel on the command descriptor.

Runs as the ctest card.rig.cli (card-rig around this file); without the
rig every test skips.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovktest import OVK, OvkTestCase  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "card")
GOLDEN = os.path.join(HERE, "golden")
CONTROL = os.environ.get("CARD_RIG_CONTROL")
BRIDGE = os.environ.get("CARD_RIG_BRIDGE")
STUB_TOOL = os.environ.get("OVK_CARD_STUB_TOOL")
UPDATE = os.environ.get("OVK_UPDATE_GOLDEN") == "1"

SERIAL_A = "D276000124010200FFFF000000420000"
SERIAL_B = "D276000124010200FFFF000000430000"
PIN = "123456"
PLAINTEXT = open(os.path.join(DATA, "to-card.txt"), "rb").read()
# What the test card stores: the "do" lines of its image, which later
# lines of a copy replace.
NAME_URL_DOS = ("do 5B 44 6F 65 3C 3C 4A 6F 68 6E\n"      # Doe<<John
                "do 5F2D 64 65 65 6E\n"                    # deen
                "do 5F35 31\n"                             # male
                "do 5F50 68 74 74 70 3A 2F 2F 6B 2F 31\n"  # http://k/1
                "do 5E 6A 64 6F 65\n"                      # jdoe
                "do 0101 6F 6E 65\n"                       # one
                "do 0102 74 77 6F\n"                       # two
                "do 0103 3A 33\n"                          # :3
                "do 0104 66 6F 75 72\n")                   # four


def rig(*command, check=True):
    r = subprocess.run([BRIDGE, "--send", CONTROL, *command], capture_output=True, text=True)
    if check and r.returncode:
        raise AssertionError("card rig: %s: %s%s" % (" ".join(command), r.stdout, r.stderr))
    return r.stdout


def remove():
    """Takes the card out; the reader notices at its next poll."""
    if rig("remove", check=False).startswith("ok"):
        time.sleep(0.5)


def put_in(path, command="insert"):
    rig(command, path)
    if rig("wait-seen", "5000", check=False).startswith("ok"):
        return
    # Put in too soon after a removal, the card may go unseen: again.
    remove()
    rig("insert", path)
    rig("wait-seen", "10000")


def statuses(text):
    return [line[len("[ORVIK:] "):] for line in text.splitlines() if line.startswith("[ORVIK:] ")]


class CardCase(OvkTestCase):
    def setUp(self):
        if not CONTROL or not BRIDGE:
            self.skipTest("needs the card rig: runs as the ctest card.rig.cli")
        super().setUp()
        self._cards = tempfile.TemporaryDirectory(prefix="ovk-cards-")
        self.status_path = os.path.join(self.home, "status.txt")
        # Debug files land in the working directory.
        self._cwd = os.getcwd()
        os.chdir(self.home)
        rig("clear")
        remove()

    def tearDown(self):
        rig("clear")
        remove()
        os.chdir(self._cwd)
        self._cards.cleanup()
        super().tearDown()

    def card_copy(self, image, extra=""):
        path = os.path.join(self._cards.name, "%d-%s" % (time.monotonic_ns(), image))
        with open(os.path.join(DATA, image)) as src, open(path, "w") as dst:
            dst.write(src.read() + extra)
        return path

    def insert(self, image, extra=""):
        self.card = self.card_copy(image, extra)
        put_in(self.card)

    def image_line(self, tag):
        """The card's stored data object `tag` as it is now, or None."""
        found = None
        with open(self.card) as f:
            for line in f:
                if line.startswith("do %s " % tag):
                    found = line.split(None, 2)[2].strip()
        return found

    def with_key(self, stubs="rsa3k-stubs-a.sec"):
        r = self.run_ovk("--batch", "--import", os.path.join(DATA, "rsa3k.pub"))
        self.assertEqual(r.returncode, 0, r.stderr)
        shutil.copy(os.path.join(DATA, stubs) if os.sep not in stubs else stubs,
                    os.path.join(self.home, "secring.ovk"))

    def ovk(self, *args, answers=None):
        """Runs ovk with the status lines in a file (returned as a list)
        and the answers, if any, on the command descriptor."""
        extra = ["--no-tty", "--status-file", self.status_path]
        if answers is not None:
            extra += ["--command-fd", "0"]
        r = self.run_ovk(*extra, *args, input=answers.encode() if answers is not None else None)
        with open(self.status_path) as f:
            r.status = statuses(f.read())
        return r

    def start(self, *args):
        """ovk in the background, its command descriptor a pipe."""
        e = dict(os.environ, ORVIKHOME=self.home)
        p = subprocess.Popen([OVK, "--no-tty", "--status-file", self.status_path,
                              "--command-fd", "0", *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def wait_status(self, line, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.status_path):
                with open(self.status_path) as f:
                    got = statuses(f.read())
                if line in got:
                    return got
            time.sleep(0.05)
        self.fail("no status %r" % line)

    def finish(self, p, answers=b""):
        out, err = p.communicate(answers, timeout=60)
        with open(self.status_path) as f:
            return p.returncode, out, err, statuses(f.read())

    def check_golden(self, name, text):
        path = os.path.join(GOLDEN, name)
        if UPDATE:
            with open(path, "w") as f:
                f.write(text)
        with open(path) as f:
            self.assertEqual(text, f.read(), name)


class CardStatusTest(CardCase):
    def test_listings(self):
        # name, image, extra image lines, key in the ring
        cards = [
            ("factory", "openpgp-factory.img", "", False),
            ("keys", "rsa3k-card-a.img", "", True),
            ("keys-unknown", "rsa3k-card-a.img", "", False),
            ("name-url-dos", "rsa3k-card-a.img", NAME_URL_DOS, False),
            ("v11", "openpgp-v11.img", "", False),
        ]
        for name, image, extra, key in cards:
            with self.subTest(card=name):
                self.insert(image, extra)
                if key:
                    self.with_key()
                for form, args in (("", ()), (".colons", ("--with-colons",))):
                    r = self.ovk("--card-status", *args)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("CARDCTRL 3 " + image_serial(self.card), r.status)
                    self.check_golden("card-%s%s.txt" % (name, form), r.stdout.decode())
                remove()
                for f in ("pubring.ovk", "secring.ovk"):
                    if os.path.exists(os.path.join(self.home, f)):
                        os.remove(os.path.join(self.home, f))

    def test_not_an_openpgp_card(self):
        # A 15-byte application identifier.
        self.insert("openpgp-v2.img", "do 4F D2 76 00 01 24 01 02 00 FF FF 00 00 00 09 00\n")
        r = self.ovk("--card-status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"Application ID ...: D276000124010200FFFF0000000900\n")
        self.assertIn(b"not an OpenPGP card", r.stderr)
        r = self.ovk("--card-status", "--with-colons")
        self.assertEqual(r.stdout, b"AID:D276000124010200FFFF0000000900:unknown:\n")

    def test_manufacturers_and_names(self):
        def aid(manufacturer):
            return "do 4F D2 76 00 01 24 01 02 00 %s %s 00 00 00 01 00 00\n" % (
                manufacturer[:2], manufacturer[2:])

        def name(text):
            return "do 5B " + " ".join("%02X" % b for b in text.encode()) + "\n"
        rows = [
            (aid("0005"), "vendor:0005:ZeitControl:", "Manufacturer .....: ZeitControl"),
            (aid("F517"), "vendor:f517:FSIJ:", "Manufacturer .....: FSIJ"),
            (aid("0000"), "vendor:0000:test card:", "Manufacturer .....: test card"),
            (aid("FF12"), "vendor:ff12:unmanaged S/N range:",
             "Manufacturer .....: unmanaged S/N range"),
            (aid("1234"), "vendor:1234:unknown:", "Manufacturer .....: unknown"),
            (name("Doe<<John"), "name:John:Doe:", "Name of cardholder: John Doe"),
            (name("Doe"), "name:Doe:", "Name of cardholder: Doe"),
            (name("<<John"), "name:John::", "Name of cardholder: John"),
            (name("van<der<Berg<<Anna<Maria"), "name:Anna Maria:van der Berg:",
             "Name of cardholder: Anna Maria van der Berg"),
            (name("a:b<<c"), "name:c:a\\x3ab:", "Name of cardholder: c a:b"),
            ("", "name:::", "Name of cardholder: [not set]"),
        ]
        for extra, colon, human in rows:
            with self.subTest(line=colon):
                self.insert("openpgp-v2.img", "do 5B\n" + extra)
                r = self.ovk("--card-status", "--with-colons")
                self.assertIn(colon, r.stdout.decode().splitlines())
                r = self.ovk("--card-status")
                self.assertIn(human, r.stdout.decode().splitlines())
                remove()

    def test_no_reader(self):
        r = self.ovk("--card-status", "--with-colons", "--pcsc-driver", "/nonexistent/libpcsc.so")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"AID:::\n")
        self.assertEqual(r.status, ["CARDCTRL 5"])
        self.assertIn(b"card reader not available", r.stderr)
        self.assertIn(b"OpenPGP card not available: general error", r.stderr)


def image_serial(path):
    with open(path) as f:
        for line in f:
            if line.startswith("do 4F "):
                serial = line[6:].replace(" ", "").strip()
    return serial


class CardDecryptTest(CardCase):
    def decrypt(self, answers, *args):
        return self.ovk(*args, "--decrypt", os.path.join(DATA, "to-card.pgp"), answers=answers)

    def keyref(self):
        return SERIAL_A + "/" + self.image_line("C8").replace(" ", "")

    def pin_tries(self):
        return int(self.image_line("C4").split()[4], 16)

    def test_decrypts_with_the_card_key(self):
        self.insert("rsa3k-card-a.img")
        self.with_key()
        r = self.decrypt(PIN + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, PLAINTEXT)
        self.assertIn("CARDCTRL 3 " + SERIAL_A, r.status)
        self.assertIn("NEED_PASSPHRASE_PIN OPENPGP 1 " + self.keyref(), r.status)
        self.assertIn("GET_HIDDEN passphrase.pin.ask", r.status)
        self.assertIn("DECRYPTION_OKAY", r.status)
        self.assertEqual(self.pin_tries(), 3)

    def test_wrong_and_blocked_pins(self):
        self.insert("rsa3k-card-a.img")
        self.with_key()
        # The test card answers the try that uses up its counter as blocked.
        for tries_left, failure in ((2, "SC_OP_FAILURE 2"), (1, "SC_OP_FAILURE 2"),
                                    (0, "SC_OP_FAILURE"), (0, "SC_OP_FAILURE")):
            r = self.decrypt("654321\n")
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertNotIn(PLAINTEXT, r.stdout)
            self.assertIn(failure, r.status)
            self.assertEqual(self.pin_tries(), tries_left)
        # A PIN too short for the card never reaches it.
        r = self.decrypt("123\n")
        self.assertIn("SC_OP_FAILURE 2", r.status)
        self.assertIn(b"PIN for CHV2 is too short", r.stderr)

    def test_no_pin_in_any_output(self):
        self.insert("rsa3k-card-a.img")
        self.with_key()
        log = os.path.join(self.home, "log.txt")
        r = self.decrypt(PIN + "\n", "--debug-all", "--logger-file", log, "--verbose")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log, "rb") as f:
            logged = f.read()
        with open(self.status_path, "rb") as f:
            status = f.read()
        self.assertIn(b"[6 bytes]", logged + r.stderr)  # the VERIFY data, hidden
        for where, text in (("stdout", r.stdout), ("stderr", r.stderr), ("log", logged),
                            ("status", status)):
            self.assertNotIn(PIN.encode(), text, where)
            self.assertNotIn(PIN.encode().hex().encode(), text.lower(), where)
            self.assertNotIn(b"31 32 33 34 35 36", text, where)

    def test_key_reference_without_a_serial_number(self):
        if not STUB_TOOL:
            self.skipTest("OVK_CARD_STUB_TOOL is not set")
        self.insert("rsa3k-card-a.img")
        stubs = os.path.join(self.home, "short.sec")
        subprocess.run([STUB_TOOL, "D2760001240102", os.path.join(DATA, "rsa3k.pub"), stubs],
                       check=True)
        self.with_key(stubs)
        r = self.decrypt(PIN + "\n")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"invalid serial number in keyring detected", r.stderr)
        self.assertIn("SC_OP_FAILURE", r.status)
        self.assertNotIn("GET_HIDDEN passphrase.pin.ask", r.status)

    def test_card_errors(self):
        # A fault at the card's first command (the selection) and one at the
        # PIN check: reported, exit code 2, never a crash.
        self.insert("rsa3k-card-a.img")
        self.with_key()
        rig("fault", "sw 6F00")
        r = self.ovk("--card-status", "--batch")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("CARDCTRL 4", r.status)
        self.assertIn(b"selecting openpgp failed: ", r.stderr)
        self.assertIn(b"OpenPGP card not available", r.stderr)

        p = self.start("--decrypt", os.path.join(DATA, "to-card.pgp"))
        self.wait_status("GET_HIDDEN passphrase.pin.ask")
        rig("fault", "remove")
        code, out, err, status = self.finish(p, (PIN + "\n").encode())
        self.assertEqual(code, 2, err)
        self.assertNotIn(PLAINTEXT, out)
        self.assertIn("SC_OP_FAILURE", status)
        self.assertNotIn(b"fatal", err)


class CardDialogueTest(CardCase):
    def test_insert_card_dialogue(self):
        self.with_key()
        p = self.start("--decrypt", os.path.join(DATA, "to-card.pgp"))
        self.wait_status("GET_LINE cardctrl.insert_card.okay")
        with open(self.status_path) as f:
            self.assertIn("CARDCTRL 1", statuses(f.read()))
        self.insert("rsa3k-card-a.img")
        code, out, err, status = self.finish(p, ("\n" + PIN + "\n").encode())
        self.assertEqual(code, 0, err)
        self.assertEqual(out, PLAINTEXT)
        self.assertIn("CARDCTRL 3 " + SERIAL_A, status)

    def test_no_card_without_a_question(self):
        self.with_key()
        for args in (("--limit-card-insert-tries", "1"), ("--batch",)):
            with self.subTest(args=args):
                r = self.ovk(*args, "--card-status", answers="")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("CARDCTRL 4", r.status)
                self.assertNotIn("CARDCTRL 1", r.status)
                self.assertFalse([s for s in r.status if s.startswith("GET_")], r.status)

    def test_change_card_dialogue(self):
        self.with_key()
        self.insert("rsa3k-card-b.img")
        p = self.start("--decrypt", os.path.join(DATA, "to-card.pgp"))
        self.wait_status("GET_LINE cardctrl.change_card.okay")
        with open(self.status_path) as f:
            self.assertIn("CARDCTRL 1 " + SERIAL_A, statuses(f.read()))
        card_a = self.card_copy("rsa3k-card-a.img")
        put_in(card_a, "swap")
        code, out, err, status = self.finish(p, ("\n" + PIN + "\n").encode())
        self.assertEqual(code, 0, err)
        self.assertEqual(out, PLAINTEXT)
        self.assertIn("CARDCTRL 3 " + SERIAL_A, status)

    def test_change_card_in_batch_mode(self):
        self.with_key()
        self.insert("rsa3k-card-b.img")
        with open(os.path.join(self.home, "pin"), "w") as f:
            f.write(PIN)
        r = self.ovk("--batch", "--passphrase-file", os.path.join(self.home, "pin"), "--decrypt",
                     os.path.join(DATA, "to-card.pgp"))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("CARDCTRL 1 " + SERIAL_A, r.status)
        self.assertIn("SC_OP_FAILURE", r.status)
        self.assertFalse([s for s in r.status if s.startswith("GET_")], r.status)


if __name__ == "__main__":
    unittest.main()
