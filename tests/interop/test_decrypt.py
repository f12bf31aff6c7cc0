"""ovk decrypts the peers' passphrase messages, end to end over the binary.

Each test runs build/ovk in a fresh home: the committed messages of sq and
OpenPGP.js and ones the peers encrypt at test time decrypt to the right
bytes with the right status lines; damaged ones fail with exit code 2 and
leave no output file; messages without integrity protection decrypt with
the warning; the passphrase comes from every source ovk reads it from;
--list-packets matches its goldens and never crashes on malformed input.
"""
import hashlib
import importlib.util
import os
import random
import subprocess
import sys
import tempfile
import unittest

import peers

sys.path.insert(0, os.path.join(peers.SOURCE, "tests", "cli"))
import ovktest  # noqa: E402

DATA = os.path.join(peers.SOURCE, "tests", "data")
GOLDEN = os.path.join(DATA, "decrypt-cli")
PASS = "interop-pass"
UTF8_PASS = "p\u00e4ss-\u20ac"
PACKET_TOOL = os.environ.get("OVK_PACKET_TOOL") or os.path.join(
    peers.SOURCE, "build", "tests", "interop", "ovk_packet_tool")
# PLAINTEXT_LENGTH follows PLAINTEXT only for a literal packet of known
# length, so the comparison leaves it out.
STATUS_OK = ["NEED_PASSPHRASE_SYM", "BEGIN_DECRYPTION", "PLAINTEXT",
             "DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION"]


def data(name):
    return os.path.join(DATA, name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# The plaintext rules of the mainproc fixtures live in their script.
_spec = importlib.util.spec_from_file_location(
    "make_mainproc_fixtures", os.path.join(peers.HERE, "make-mainproc-fixtures.py"))
fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fixtures)


def keywords(status):
    """The keywords of the status lines, in order."""
    return [line.split()[1] for line in status.decode().splitlines()
            if line.startswith("[ORVIK:] ")]


def type9_message(password, plaintext_path, out_path):
    """A passphrase message without integrity protection (packet type 9).

    Neither peer writes one any more: the session-key packet (AES-128,
    iterated and salted SHA-256, no encrypted session key) is put together
    here and the encrypted packet comes from ovk_packet_tool.
    """
    salt, coded = bytes(range(8)), 0x60
    count = (16 + (coded & 15)) << ((coded >> 4) + 6)
    unit = salt + password.encode()
    stream = unit * (count // len(unit) + 1)
    key = hashlib.sha256(stream[:max(count, len(unit))]).digest()[:16]
    skesk = bytes([0xc3, 13, 4, 7, 3, 8]) + salt + bytes([coded])
    enc = out_path + ".enc"
    subprocess.run([PACKET_TOOL, "encrypt", "7", key.hex(), "0", "1", plaintext_path, enc],
                   check=True, capture_output=True)
    with open(out_path, "wb") as f:
        f.write(skesk + read(enc))
    os.unlink(enc)


class DecryptTest(ovktest.OvkTestCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="ovk-decrypt-")

    def tearDown(self):
        for name in os.listdir(self.work):
            os.unlink(os.path.join(self.work, name))
        os.rmdir(self.work)
        super().tearDown()

    def path(self, name):
        return os.path.join(self.work, name)

    def passfile(self, password=PASS):
        p = self.path("pass")
        with open(p, "wb") as f:
            f.write(password.encode() + b"\n")
        return p

    def decrypt(self, message, password=PASS, *extra):
        """Decrypts `message` into a file: (process, output bytes or None)."""
        out = self.path("out")
        if os.path.exists(out):
            os.unlink(out)
        r = self.run_ovk("--batch", "--status-fd", "1", "--passphrase-file",
                         self.passfile(password), *extra, "-o", out, message)
        return r, read(out) if os.path.exists(out) else None

    def assert_decrypts(self, message, plaintext, password=PASS, mdc=True):
        r, got = self.decrypt(message, password)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(got == plaintext, "%s: %d bytes, %d expected" % (
            message, len(got or b""), len(plaintext)))
        expect = STATUS_OK if mdc else [k for k in STATUS_OK if k != "GOODMDC"]
        got_keywords = [k for k in keywords(r.stdout) if k != "PLAINTEXT_LENGTH"]
        self.assertEqual(got_keywords, expect, r.stdout.decode())
        self.assertNotIn(password.encode(), r.stdout + r.stderr)
        return r

    def assert_fails(self, message, status_keywords, password=PASS):
        r, got = self.decrypt(message, password)
        self.assertEqual(r.returncode, 2, r.stderr.decode())
        self.assertIsNone(got, "%s left its output file behind" % message)
        for k in status_keywords:
            self.assertIn(k, keywords(r.stdout), r.stdout.decode())
        self.assertNotIn("DECRYPTION_OKAY", keywords(r.stdout))
        return r

    # ---- the committed messages ----

    def test_committed_peer_messages(self):
        plain = read(data("interop/plain.txt"))
        large = read(data("interop/large.bin"))
        rows = [("interop/js-sym-%s.pgp" % c, plain, PASS) for c in
                ("tripledes", "cast5", "blowfish", "aes128", "aes192", "aes256", "twofish")]
        rows += [("interop/sq-sym.pgp", plain, PASS),
                 ("interop/js-sym-zip-partial.pgp", large, PASS),
                 ("mainproc/sq-sym-armored.asc", plain, PASS),
                 ("mainproc/sq-sym-empty.pgp", b"", PASS),
                 ("mainproc/sq-sym-utf8-pass.pgp", plain, UTF8_PASS),
                 ("mainproc/sq-sym-large.pgp", fixtures.large(), PASS),
                 ("mainproc/sq-sym-zlib.pgp", plain, PASS),
                 # Padding after the deflate stream, longer than the inflater's buffer.
                 ("mainproc/sq-sym-padded.pgp", fixtures.incompressible(fixtures.PADDED_SIZE),
                  PASS)]
        for name, plaintext, password in rows:
            with self.subTest(message=name):
                self.assert_decrypts(data(name), plaintext, password)

    def test_damaged_messages_fail_without_output(self):
        good = read(data("interop/js-sym-aes256.pgp"))
        flipped = bytearray(good)
        flipped[len(flipped) // 2 + 20] ^= 0x01
        armored = read(data("mainproc/sq-sym-armored.asc")).decode().split("\n")
        crc = next(i for i, line in enumerate(armored) if line.startswith("="))
        armored[crc] = "=" + ("A" if armored[crc][1] != "A" else "B") + armored[crc][2:]
        cases = [("flipped", bytes(flipped), ["BADMDC", "DECRYPTION_FAILED"], PASS, None),
                 ("truncated", good[:-10], ["DECRYPTION_FAILED"], PASS, None),
                 ("wrong passphrase", good, ["DECRYPTION_FAILED"], "not-" + PASS, None),
                 ("bad armor CRC", "\n".join(armored).encode(), [], PASS, "CRC error"),
                 # The padded message cut inside its compressed data.
                 ("truncated padded", read(data("mainproc/sq-sym-padded.pgp"))[:600000],
                  ["DECRYPTION_FAILED"], PASS, None)]
        for what, message, status, password, log in cases:
            with self.subTest(case=what):
                m = self.path("damaged")
                with open(m, "wb") as f:
                    f.write(message)
                r = self.assert_fails(m, status, password)
                if log:
                    self.assertIn(log, r.stderr.decode())

    def test_message_without_integrity_protection_warns(self):
        plain = self.path("plain9")
        with open(plain, "wb") as f:
            f.write(b"type nine body\n" * 1000)
        message = self.path("m9.pgp")
        type9_message(PASS, plain, message)
        r = self.assert_decrypts(message, read(plain), mdc=False)
        self.assertIn("WARNING: message was not integrity protected", r.stderr.decode())

    # ---- the passphrase sources ----

    def test_passphrase_sources(self):
        message = data("interop/js-sym-aes128.pgp")
        plain = read(data("interop/plain.txt"))
        out = self.path("out")

        def check(r, what):
            self.assertEqual(r.returncode, 0, what + ": " + r.stderr.decode())
            self.assertEqual(read(out), plain, what)
            os.unlink(out)

        env = dict(os.environ, ORVIKHOME=self.home)
        # A descriptor other than standard input.
        rfd, wfd = os.pipe()
        os.write(wfd, PASS.encode() + b"\n")
        os.close(wfd)
        r = subprocess.run([ovktest.OVK, "--batch", "--passphrase-fd", str(rfd), "-o", out, message],
                           pass_fds=[rfd], capture_output=True, env=env, timeout=60)
        os.close(rfd)
        check(r, "passphrase-fd")
        # Standard input, with the message named on the command line.
        r = self.run_ovk("--batch", "--passphrase-fd", "0", "-o", out, message,
                         input=PASS.encode() + b"\n")
        check(r, "passphrase-fd 0")
        r = self.run_ovk("--batch", "--passphrase-file", self.passfile(), "-o", out, message)
        check(r, "passphrase-file")
        # The command descriptor: the question is announced and answered.
        r = self.run_ovk("--status-fd", "1", "--command-fd", "0", "-o", out, message,
                         input=PASS.encode() + b"\n")
        self.assertIn("GET_HIDDEN", keywords(r.stdout))
        self.assertIn("GOT_IT", keywords(r.stdout))
        check(r, "command-fd")
        # The console, through a pty.
        seen, code = peers.answer_on_pty([ovktest.OVK, "-o", out, message], b"Enter passphrase",
                                         PASS, env={"ORVIKHOME": self.home})
        self.assertIn(b"Enter passphrase", seen)
        self.assertNotIn(PASS.encode(), seen, "the passphrase was echoed")
        self.assertEqual(code, 0, seen.decode(errors="replace"))
        self.assertEqual(read(out), plain)
        os.unlink(out)
        # In batch mode without a source the passphrase is missing.
        r = self.run_ovk("--batch", "--status-fd", "1", "-o", out, message)
        self.assertEqual(r.returncode, 2)
        self.assertIn("MISSING_PASSPHRASE", keywords(r.stdout))
        self.assertFalse(os.path.exists(out))

    # ---- live runs of the peers ----

    def test_sq_encrypts_fresh_input(self):
        peers.require(self, "sq")
        rnd = random.Random(4)
        cases = [("empty", b"", ["--binary"]),
                 ("padded 3 MiB", rnd.randbytes(3 << 20), ["--binary"]),
                 ("text armored", b"line\n" * 5000, []),
                 ("zlib", rnd.randbytes(50000) + b"z" * 50000, ["--binary", "--compression", "zlib"]),
                 ("uncompressed", rnd.randbytes(70000), ["--binary", "--compression", "none"])]
        for what, plaintext, args in cases:
            with self.subTest(case=what):
                plain, message = self.path("plain"), self.path("msg")
                for p in (plain, message):
                    if os.path.exists(p):
                        os.unlink(p)
                with open(plain, "wb") as f:
                    f.write(plaintext)
                peers.sq_with_password(["encrypt", "--symmetric", *args, "--output", message,
                                        plain], UTF8_PASS if what == "zlib" else PASS)
                self.assert_decrypts(message, plaintext, UTF8_PASS if what == "zlib" else PASS)

    def test_openpgpjs_encrypts_fresh_input(self):
        peers.require(self, "openpgpjs")
        rnd = random.Random(5)
        small, large = rnd.randbytes(1000), rnd.randbytes(400000)
        cases = [(c, small, ["--cipher", c]) for c in
                 ("tripledes", "cast5", "blowfish", "aes128", "aes192", "aes256", "twofish")]
        cases += [("zip armored", small, ["--compress", "zip", "--armor"]),
                  ("zlib", large, ["--compress", "zlib"]),
                  ("partial", large, ["--stream"]),
                  ("partial zip", large, ["--stream", "--compress", "zip"]),
                  ("empty", b"", []),
                  ("utf8 passphrase", small, [])]
        for what, plaintext, args in cases:
            with self.subTest(case=what):
                password = UTF8_PASS if what == "utf8 passphrase" else PASS
                plain, message = self.path("plain"), self.path("msg")
                with open(plain, "wb") as f:
                    f.write(plaintext)
                peers.openpgpjs("encrypt", "--password", password, "--in", plain,
                                "--out", message, *args)
                self.assert_decrypts(message, plaintext, password)

    # ---- the packet listing ----

    def test_list_packets_goldens(self):
        for name, message in [("js-sym-aes128", "interop/js-sym-aes128.pgp"),
                              ("sq-sym-padded", "mainproc/sq-sym-padded.pgp"),
                              ("sq-sym-zlib", "mainproc/sq-sym-zlib.pgp"),
                              ("js-alice-cert", "interop/js-alice.cert"),
                              # Hand-made: a ZIP packet of known length with
                              # padding after its stream, then a marker packet.
                              ("compressed-then-marker", "decrypt-cli/compressed-then-marker.pgp")]:
            with self.subTest(message=message):
                r = self.run_ovk("--batch", "--passphrase-file", self.passfile(),
                                 "--list-packets", data(message))
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                with open(os.path.join(GOLDEN, name + ".txt"), "rb") as f:
                    self.assertEqual(r.stdout.decode(), f.read().decode())

    def test_list_packets_survives_malformed_input(self):
        rnd = random.Random(6)
        sources = [read(data(n)) for n in ("interop/js-sym-aes128.pgp",
                                            "interop/js-alice.cert",
                                            "interop/js-signed-zip.pgp",
                                            "mainproc/sq-sym-zlib.pgp")]
        m = self.path("bad")
        for i in range(48):
            src = bytearray(sources[i % len(sources)])
            if i % 3 == 0:
                src = src[:rnd.randrange(1, len(src))]
            else:
                for _ in range(1 + i % 4):
                    src[rnd.randrange(len(src))] = rnd.randrange(256)
            with open(m, "wb") as f:
                f.write(src)
            r = self.run_ovk("--batch", "--passphrase-file", self.passfile(), "--list-packets", m)
            self.assertIn(r.returncode, (0, 1, 2), "input %d: %s" % (i, r.stderr.decode()[-500:]))


if __name__ == "__main__":
    unittest.main()
