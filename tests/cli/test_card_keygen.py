"""Keys made on the card through the real binary beside the rig's virtual
reader: the card editor's generate with and without the off-card backup
of the encryption key, what the key rings and the card hold afterwards,
the new key at work (signing and decryption on the card), its export read
by the peers (sq, OpenPGP.js), the backup moved to another card, and the
failures that make no key.

Runs as the ctest card.rig.cli (card-rig around this file); without the
rig every test skips.
"""
import hashlib
import importlib.util
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_card_edit import ADMIN, PIN, V2_PINS, EditCase  # noqa: E402
from test_card_status import packets, remove  # noqa: E402

# The interop folder's module, loaded by its path: on the search path its
# tests would shadow the ones of this folder of the same name.
_spec = importlib.util.spec_from_file_location(
    "peers", os.path.join(HERE, "..", "interop", "peers.py"))
peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peers)

USER_ID = "Card Holder <card@example.org>"
PASSPHRASE = "backup passphrase"
VALIDITY = 14 * 86400  # "2w"
SERIAL = "D276000124010200FFFF000000010000"  # of openpgp-v2.img
KEYCHECK = os.path.join(HERE, "..", "interop", "openpgpjs-keycheck.cjs")
# Slot 1 of the card already holds a key: generate asks to replace it.
OLD_KEY = "do C7 " + " ".join(["11"] * 20) + "\n"
# The image's card with another serial number.
OTHER_CARD = "do 4F D2 76 00 01 24 01 02 00 FF FF 00 00 00 02 00 00\n"

TAG_SECRET_KEY, TAG_SIGNATURE, TAG_SECRET_SUBKEY = 5, 2, 7
TAG_PUBLIC_KEY, TAG_USER_ID, TAG_PUBLIC_SUBKEY = 6, 13, 14
FLAG_CERTIFY, FLAG_SIGN, FLAG_ENCRYPT, FLAG_AUTH = 0x01, 0x02, 0x0C, 0x20


def mpi_end(body, at, count):
    """The offset after `count` MPIs starting at `at`, and their bit counts."""
    bits = []
    for _ in range(count):
        n = int.from_bytes(body[at:at + 2], "big")
        bits.append(n)
        at += 2 + (n + 7) // 8
    return at, bits


def key_info(body):
    """Creation time, algorithm, modulus bits, fingerprint and the rest
    after the public integers of an RSA key packet body (version 4)."""
    end, bits = mpi_end(body, 6, 2)
    public = body[:end]
    fpr = hashlib.sha1(b"\x99" + len(public).to_bytes(2, "big") + public).hexdigest().upper()
    return {"created": int.from_bytes(body[1:5], "big"), "algo": body[5], "bits": bits[0],
            "fpr": fpr, "rest": body[end:]}


def subpackets(data):
    out, i = {}, 0
    while i < len(data):
        n = data[i]
        i += 1
        if 192 <= n < 255:
            n, i = ((n - 192) << 8) + data[i] + 192, i + 1
        elif n == 255:
            n, i = int.from_bytes(data[i:i + 4], "big"), i + 4
        out.setdefault(data[i] & 0x7F, data[i + 1:i + n])
        i += n
    return out


def signature_info(body):
    """Class and the hashed and unhashed subpackets of a version 4
    signature."""
    hashed_len = int.from_bytes(body[4:6], "big")
    hashed = subpackets(body[6:6 + hashed_len])
    at = 6 + hashed_len
    unhashed = subpackets(body[at + 2:at + 2 + int.from_bytes(body[at:at + 2], "big")])
    return {"class": body[1], "hashed": hashed, "unhashed": unhashed}


def keyid_of(fpr):
    return fpr[-16:]


def sq_keys(shown):
    """Of each key of `sq inspect`: algorithm, size, key flags and whether
    it has an expiration time, by fingerprint."""
    keys = {}
    for block in shown.split("\n\n"):
        fields = dict(re.findall(r"^ *([A-Za-z -]+): (.*)$", block, re.M))
        fpr = fields.get("Fingerprint") or fields.get("Subkey")
        if fpr:
            keys[fpr] = (fields.get("Public-key algo"), fields.get("Public-key size"),
                         fields.get("Key flags"), "Expiration time" in fields)
    return keys


class KeygenCase(EditCase):
    def generate(self, backup=False, replace=False, passphrase=PASSPHRASE, sizes=("", "", ""),
                 extra=()):
        """The card editor's generate, answered on the command descriptor:
        backup, replace, Admin PIN, PIN, the three key sizes ("" keeps
        one), validity, user ID, the backup's passphrase."""
        answers = ["admin", "generate", "y" if backup else "n"]
        if replace:
            answers.append("y")
        answers += [ADMIN, PIN, *sizes, "2w", "Card Holder", "card@example.org", ""]
        if any(sizes):
            # The card forgets its PINs when a key size changes: the first
            # key and the self-signature ask again.
            answers += [ADMIN, PIN]
        if backup:
            answers.append(passphrase)
        return self.edit("\n".join(answers + ["quit", ""]), extra=extra)

    def ring(self, name):
        path = os.path.join(self.home, name)
        return packets(self.read_file(path)) if os.path.exists(path) else []

    def export(self, *args):
        r = self.run_ovk(*args, "--export")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def keycheck(self, path, passphrase=None, check=True):
        """What OpenPGP.js reads of the key in `path`; with a passphrase
        (on its standard input) as a secret key."""
        env = dict(os.environ, OPENPGPJS=peers.openpgpjs_dir() or "")
        secret = [] if passphrase is None else ["--secret"]
        r = subprocess.run(["node", KEYCHECK, path, *secret], capture_output=True, env=env,
                           input=(passphrase or "").encode())
        if not check:
            return r
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def decrypts_on_the_card(self, message, plaintext):
        r = self.ovk("--decrypt", message, answers=PIN + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, plaintext)
        self.assertIn("NEED_PASSPHRASE_PIN OPENPGP 1 " + SERIAL + "/" + self.image("C8"), r.status)
        self.assertIn("DECRYPTION_OKAY", r.status)

    def check_stub(self, body, serial=SERIAL):
        """A secret key packet of a key on the card: the public part, then
        S2K usage 255, cipher 0, S2K specifier 101 with the marker "ZEV" and
        mode 2 (divert to card), then the card's serial number."""
        rest = key_info(body)["rest"]
        serial_bytes = bytes.fromhex(serial)
        self.assertEqual(rest[:8], b"\xff\x00\x65\x00ZEV\x02", rest.hex())
        self.assertEqual(rest[8:9 + len(serial_bytes)], bytes([len(serial_bytes)]) + serial_bytes)


class GenerateOnCardTest(KeygenCase):
    def test_keys_made_on_the_card_work_and_are_read_by_the_peers(self):
        self.insert("openpgp-v2.img", V2_PINS + OLD_KEY)
        r = self.generate(replace=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        asked = [s for s in r.status if s.startswith(("GET_", "KEY_CREATED"))]
        created = [s for s in r.status if s.startswith("KEY_CREATED")]
        self.assertEqual(len(created), 1, r.status)
        self.assertEqual(asked[asked.index("GET_LINE cardedit.genkeys.backup_enc"):], [
            "GET_LINE cardedit.genkeys.backup_enc", "GET_BOOL cardedit.genkeys.replace_keys",
            "GET_HIDDEN passphrase.adminpin.ask", "GET_HIDDEN passphrase.pin.ask",
            "GET_LINE cardedit.genkeys.size", "GET_LINE cardedit.genkeys.size",
            "GET_LINE cardedit.genkeys.size", "GET_LINE keygen.valid", "GET_LINE keygen.name",
            "GET_LINE keygen.email", "GET_LINE keygen.comment", created[0],
            "GET_LINE cardedit.prompt"])
        self.assertIn("NOTE: keys are already stored on the card!", r.stderr.decode())
        self.assertNotIn("GET_HIDDEN passphrase.enter", r.status)  # no backup, no passphrase

        # The public ring: primary key, user ID, self-signature, then the
        # authentication and the encryption subkey, each with its binding.
        pub = self.ring("pubring.ovk")
        self.assertEqual([tag for tag, _ in pub],
                         [TAG_PUBLIC_KEY, TAG_USER_ID, TAG_SIGNATURE, TAG_PUBLIC_SUBKEY,
                          TAG_SIGNATURE, TAG_PUBLIC_SUBKEY, TAG_SIGNATURE])
        primary, auth, enc = (key_info(pub[i][1]) for i in (0, 3, 5))
        self.assertEqual(created[0], "KEY_CREATED B " + primary["fpr"])
        self.assertEqual(pub[1][1].decode(), USER_ID)
        # class, key flags, the key it binds
        for (sig_class, flags, key), (_, body) in zip(
                ((0x13, FLAG_CERTIFY | FLAG_SIGN, primary), (0x18, FLAG_AUTH, auth),
                 (0x18, FLAG_ENCRYPT, enc)), (pub[2], pub[4], pub[6])):
            with self.subTest(flags=flags):
                sig = signature_info(body)
                self.assertEqual(sig["class"], sig_class)
                self.assertEqual(sig["hashed"][27], bytes([flags]))
                self.assertEqual(int.from_bytes(sig["hashed"][9], "big"), VALIDITY)
                self.assertEqual(int.from_bytes(sig["hashed"][2], "big"), key["created"])
                self.assertEqual(sig["unhashed"][16].hex().upper(), keyid_of(primary["fpr"]))
                self.assertNotIn(32, sig["hashed"])  # no subkey signs: no back signature
                self.assertEqual((key["algo"], key["bits"]), (1, 2048))
                self.assertEqual(key["created"], primary["created"])

        # The secret ring: the same keys as stubs that name this card.
        sec = self.ring("secring.ovk")
        self.assertEqual([tag for tag, _ in sec],
                         [TAG_SECRET_KEY, TAG_USER_ID, TAG_SIGNATURE, TAG_SECRET_SUBKEY,
                          TAG_SIGNATURE, TAG_SECRET_SUBKEY, TAG_SIGNATURE])
        for i, key in ((0, primary), (3, auth), (5, enc)):
            self.assertEqual(key_info(sec[i][1])["fpr"], key["fpr"])
            self.check_stub(sec[i][1])
        # The listing knows them as keys on this card, and the card status
        # finds nothing to change in them.
        r2 = self.run_ovk("--fingerprint", "--fingerprint", "--list-secret-keys")
        self.assertEqual(r2.stdout.decode().count("Card serial no. = FFFF 00000001\n"), 3,
                         r2.stdout)
        secring = self.read_file(os.path.join(self.home, "secring.ovk"))
        r2 = self.ovk("--card-status")
        self.assertEqual(r2.returncode, 0, r2.stderr)
        self.assertNotIn(b"NOTE", r2.stderr)
        self.assertEqual(self.read_file(os.path.join(self.home, "secring.ovk")), secring)

        # The card's fingerprints and creation times are the new keys'.
        self.assertEqual([self.image(t) for t in ("C7", "C8", "C9")],
                         [primary["fpr"], enc["fpr"], auth["fpr"]])
        self.assertEqual({self.image(t) for t in ("CE", "CF", "D0")},
                         {"%08X" % primary["created"]})
        self.assertEqual(self.image("C4")[:2], "00")  # the signature PIN forced again

        cert = self.write_file(os.path.join(self.home, "cert.pgp"), self.export())
        armored = self.write_file(os.path.join(self.home, "cert.asc"), self.export("--armor"))
        self.assertTrue(self.read_file(armored).startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----"))
        expires = primary["created"] + VALIDITY

        # The key at work: ovk signs on the card, each peer verifies and
        # encrypts to it, ovk decrypts on the card.
        data = self.write_file(os.path.join(self.home, "data.txt"), b"made on the card\n")
        signed = os.path.join(self.home, "data.pgp")
        r = self.ovk("-o", signed, "--sign", data, answers=PIN + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("GET_HIDDEN passphrase.pin.ask", r.status)
        message = os.path.join(self.home, "to-card.pgp")

        with self.subTest("sq"):
            peers.require(self, "sq")
            v = peers.sq("verify", "--signer-cert", cert, signed, check=False)
            self.assertEqual(v.returncode, 0, v.stderr)
            self.assertEqual(v.stdout, b"made on the card\n")
            peers.sq("encrypt", "--recipient-cert", cert, "--output", message, data)
            self.decrypts_on_the_card(message, b"made on the card\n")
            for path in (cert, armored):
                shown = peers.sq("inspect", path).stdout.decode()
                self.assertNotIn("Invalid", shown)
                self.assertIn("UserID: " + USER_ID, shown)
                self.assertEqual(sq_keys(shown), {
                    primary["fpr"]: ("RSA", "2048 bits", "certification, signing", True),
                    auth["fpr"]: ("RSA", "2048 bits", "authentication", True),
                    enc["fpr"]: ("RSA", "2048 bits",
                                 "transport encryption, data-at-rest encryption", True)})

        with self.subTest("OpenPGP.js"):
            peers.require(self, "openpgpjs")
            v = peers.openpgpjs("verify", "--cert", armored, "--in", signed, "--out", "-",
                                check=False)
            self.assertEqual(v.returncode, 0, v.stderr)
            self.assertEqual(v.stdout, b"made on the card\n")
            peers.openpgpjs("encrypt", "--to", cert, "--in", data, "--out", message)
            self.decrypts_on_the_card(message, b"made on the card\n")
            for path in (cert, armored):
                info = self.keycheck(path)
                self.assertEqual((info["algorithm"], info["bits"]), ("rsaEncryptSign", 2048))
                self.assertEqual(info["primary"], {"user": USER_ID,
                                                   "flags": FLAG_CERTIFY | FLAG_SIGN})
                self.assertEqual(info["expires"], expires)
                self.assertEqual(
                    [(s["keyID"], s["bits"], s["flags"], s["expires"]) for s in info["subkeys"]],
                    [(keyid_of(auth["fpr"]), 2048, FLAG_AUTH, expires),
                     (keyid_of(enc["fpr"]), 2048, FLAG_ENCRYPT, expires)])


class VersionOneCardTest(KeygenCase):
    def test_keys_made_on_a_version_1_card_sign_with_sha1(self):
        # Such a card signs only SHA-1 and RIPEMD-160 digests: the
        # self-signature and the bindings the card makes take SHA-1, and
        # so does a data signature. It has no key sizes to choose; its
        # backup takes its 1024 bits.
        self.insert("openpgp-v11.img")
        answers = ["admin", "generate", "y", ADMIN, PIN, "2w", "Card Holder",
                   "card@example.org", "", PASSPHRASE, "quit", ""]
        r = self.edit("\n".join(answers))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("GET_LINE cardedit.genkeys.size", r.status)
        pub = self.ring("pubring.ovk")
        self.assertEqual([tag for tag, _ in pub],
                         [TAG_PUBLIC_KEY, TAG_USER_ID, TAG_SIGNATURE, TAG_PUBLIC_SUBKEY,
                          TAG_SIGNATURE, TAG_PUBLIC_SUBKEY, TAG_SIGNATURE])
        self.assertIn("KEY_CREATED B " + key_info(pub[0][1])["fpr"], r.status)
        self.assertEqual([key_info(pub[i][1])["bits"] for i in (0, 3, 5)], [1024] * 3)
        self.assertEqual([body[3] for _, body in pub if _ == TAG_SIGNATURE], [2] * 3)
        data = self.write_file(os.path.join(self.home, "data.txt"), b"made on the card\n")
        signed = os.path.join(self.home, "data.pgp")
        r = self.ovk("-o", signed, "--sign", data, answers=PIN + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.ovk("--verify", signed)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue([x for x in r.status if x.startswith("VALIDSIG ")], r.status)


class GenerateWithBackupTest(KeygenCase):
    def test_protected_backup_and_its_way_to_another_card(self):
        self.backup_made(PASSPHRASE, True, 2048)

    def test_backup_without_a_passphrase_for_a_resized_slot(self):
        # An empty passphrase, confirmed; the encryption slot set to 3072
        # bits, which the software key follows.
        self.backup_made("\ny", False, 3072)

    def backup_made(self, passphrase, protected, bits):
        self.insert("openpgp-v2.img", V2_PINS)
        log = os.path.join(self.home, "log.txt")
        debug = () if protected else ("--debug-all", "--logger-file", log, "--verbose")
        r = self.generate(backup=True, passphrase=passphrase,
                          sizes=("", "" if bits == 2048 else str(bits), ""), extra=debug)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("GET_HIDDEN passphrase.enter", r.status)
        pub = self.ring("pubring.ovk")
        primary, enc = key_info(pub[0][1]), key_info(pub[5][1])
        self.assertIn("KEY_CREATED B " + primary["fpr"], r.status)
        self.assertEqual(enc["bits"], bits)  # the card's slot size
        self.assertEqual(self.image("C2"), "01%04X002000" % bits)
        self.assertEqual(signature_info(pub[6][1])["hashed"][27], bytes([FLAG_ENCRYPT]))
        backup = os.path.join(self.home, "sk_%s.ovk" % keyid_of(enc["fpr"]))
        self.assertIn("BACKUP_KEY_CREATED %s %s" % (enc["fpr"], backup), r.status)
        logged = r.stderr + (b"" if protected else self.read_file(log))
        self.assertIn("NOTE: backup of card key saved to `%s'" % backup, logged.decode())
        self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o600)

        # The backup: the whole key, protected with the passphrase or not at
        # all (S2K usage 254: SHA-1 check; 0: plain); the ring: a stub; the
        # card: the same key in slot 2.
        kept = packets(self.read_file(backup))
        self.assertEqual([tag for tag, _ in kept], [TAG_SECRET_KEY])
        self.assertEqual(key_info(kept[0][1])["fpr"], enc["fpr"])
        self.assertEqual(key_info(kept[0][1])["rest"][0], 254 if protected else 0)
        if not protected:
            # In verbose mode the secret ring is said to get a stub.
            self.assertIn("writing secret key stub to `%s/secring.ovk'" % self.home,
                          logged.decode())
            # The key went to the card in the clear: no output shows its
            # secret integers, nor the PINs.
            shown = b"".join((logged, self.read_file(self.status_path), r.stdout,
                              r.shown.encode()))
            self.assertRegex(shown, rb"00 DB 3F FF [0-9A-F ]+ \[\d+ bytes\]")  # the import
            rest = key_info(kept[0][1])["rest"]
            at, secrets = 1, []  # after the S2K usage
            for _ in range(4):  # d, p, q, u
                end = mpi_end(rest, at, 1)[0]
                secrets.append(rest[at + 2:end][:8].hex())
                at = end
            for h in secrets + [ADMIN.encode().hex(), PIN.encode().hex()]:
                spaced = " ".join(h[i:i + 2] for i in range(0, len(h), 2))
                for form in (h, h.upper(), spaced, spaced.upper()):
                    self.assertNotIn(form.encode(), shown)
            for pin in (ADMIN, PIN):  # not as part of a longer hex text
                self.assertNotRegex(shown, rb"(?<![0-9A-Fa-f])%s(?![0-9A-Fa-f])" % pin.encode())
        sec = self.ring("secring.ovk")
        self.assertEqual(key_info(sec[5][1])["fpr"], enc["fpr"])
        self.check_stub(sec[5][1])
        self.assertEqual(self.image("C8"), enc["fpr"])

        with self.subTest("sq"):
            peers.require(self, "sq")
            # A lone key packet: sq finds the key material, and no binding.
            shown = peers.sq("inspect", backup).stdout.decode()
            self.assertIn("%s: Transferable Secret Key." % backup, shown)
            self.assertIn("Secret key: %s" % ("Encrypted" if protected else "Unencrypted"), shown)
            self.assertIn("Public-key algo: RSA", shown)
            self.assertIn("Public-key size: %d bits" % bits, shown)
            self.assertIn("Fingerprint: " + enc["fpr"], shown)
            # The key the card took is the subkey's.
            cert = self.write_file(os.path.join(self.home, "cert.pgp"), self.export())
            message = os.path.join(self.home, "to-card.pgp")
            data = self.write_file(os.path.join(self.home, "data.txt"), b"to the backup\n")
            peers.sq("encrypt", "--recipient-cert", cert, "--output", message, data)
            self.decrypts_on_the_card(message, b"to the backup\n")

        with self.subTest("OpenPGP.js"):
            peers.require(self, "openpgpjs")
            info = self.keycheck(backup, PASSPHRASE if protected else "")
            self.assertEqual((info["decrypted"], info["algorithm"], info["bits"]),
                             (True, "rsaEncryptSign", bits))
            if protected:
                self.assertNotEqual(self.keycheck(backup, "wrong", check=False).returncode, 0)
        if not protected:
            return

        # bkuptocard puts the backup on a fresh card; the rings stay as
        # they were.
        remove()
        self.insert("openpgp-v2.img", V2_PINS + OTHER_CARD)
        self.assertIsNone(self.image("C8"))
        r = self.on_terminal(["--edit-key", primary["fpr"]],
                             "toggle\nbkuptocard %s\n2\n%s\n%s\nsave\n" % (backup, PASSPHRASE,
                                                                          ADMIN))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Please select where to store the key:", r.shown)
        self.assertEqual(self.image("C8"), enc["fpr"])
        self.assertEqual(self.image("CF"), "%08X" % enc["created"])
        self.assertEqual(self.ring("secring.ovk"), sec)
        self.assertEqual(self.ring("pubring.ovk"), pub)


class NoKeyMadeTest(KeygenCase):
    def rings(self):
        return {name: self.read_file(os.path.join(self.home, name))
                for name in ("pubring.ovk", "secring.ovk")}

    def with_rings(self):
        self.with_key()
        before = self.rings()
        self.assertTrue(before["pubring.ovk"] and before["secring.ovk"])
        return before

    def test_a_card_that_is_not_an_openpgp_card(self):
        # what, application identifier
        aids = [
            ("30 digits", "D2 76 00 01 24 01 02 00 FF FF 00 00 00 09 00"),
            ("34 digits", "D2 76 00 01 24 01 02 00 FF FF 00 00 00 01 00 00 00"),
        ]
        for what, aid in aids:
            with self.subTest(what):
                self.insert("openpgp-v2.img", V2_PINS + "do 4F %s\n" % aid)
                before = self.with_rings()
                with open(self.card) as f:
                    card = f.read()
                r = self.generate()
                remove()
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"key operation not possible", r.stderr)
                self.assertFalse([s for s in r.status if s.startswith(
                    ("KEY_CREATED", "GET_HIDDEN", "GET_LINE keygen"))], r.status)
                self.assertEqual(self.rings(), before)
                with open(self.card) as f:
                    self.assertEqual(f.read(), card)

    def test_a_folder_that_cannot_be_written(self):
        # The rings lie outside the home, where they can be written, so
        # that either the backup (in the home) or the rings fail. Root
        # writes through any mode bits: the folder goes read-only in the
        # rig's own mount namespace.
        self.with_key()
        scratch = tempfile.mkdtemp(prefix="ovk-status-")
        self.addCleanup(shutil.rmtree, scratch)
        self.status_path = os.path.join(scratch, "status.txt")
        os.chdir(scratch)
        # what fails, whether the home is the read-only folder, the message
        rows = [("backup", True, r"can't create backup file `%s/sk_[0-9A-F]{16}\.ovk': "
                 r"Read-only file system" % re.escape(self.home)),
                ("rings", False, r"no writable public keyring found")]
        for what, home, message in rows:
            with self.subTest(what):
                self.insert("openpgp-v2.img", V2_PINS)
                folder = tempfile.mkdtemp(prefix="ovk-rings-")
                self.addCleanup(shutil.rmtree, folder)
                rings = [os.path.join(folder, name) for name in ("pubring.ovk", "secring.ovk")]
                for path in rings:
                    shutil.copy(os.path.join(self.home, os.path.basename(path)), path)
                before = [self.read_file(path) for path in rings]
                read_only = self.home if home else folder
                if subprocess.run(["mount", "--bind", "-o", "ro", read_only, read_only]).returncode:
                    self.skipTest("cannot mount a folder read-only")
                try:
                    r = self.generate(backup=True, extra=("--no-default-keyring",
                                                          "--keyring", rings[0],
                                                          "--secret-keyring", rings[1]))
                finally:
                    subprocess.run(["umount", read_only], check=True)
                    remove()
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stderr.decode(), message)
                self.assertIn("KEY_NOT_CREATED ", r.status)
                self.assertFalse([x for x in r.status if x.startswith("KEY_CREATED")], r.status)
                self.assertIn("Key generation failed: ", r.shown)
                self.assertEqual([self.read_file(path) for path in rings], before)
                self.assertEqual(self.image("C4")[:2], "00")  # the signature PIN forced again
                # A backup written before the failure stays.
                backups = [n for n in os.listdir(self.home) if n.startswith("sk_")]
                self.assertEqual(len(backups), 0 if home else 1, backups)
                self.assertEqual(len([s for s in r.status if s.startswith("BACKUP_KEY_CREATED")]),
                                 len(backups))

if __name__ == "__main__":
    unittest.main()
