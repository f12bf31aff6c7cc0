"""Public-key encrypted messages of both peers decrypt through the real
binary run without a command, with the peers' secret keys placed in the
home's key rings: RSA 2048, 3072 and 4096, one and several recipients,
hidden recipients, protected keys, with and without compression."""
import os
import unittest

from ovktest import OvkTestCase

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
INTEROP = os.path.join(DATA, "interop")
SECKEY = os.path.join(DATA, "seckey")

CERTS = ["interop/js-alice.cert", "interop/sq-carol.cert", "interop/js-bob.cert",
         "interop/sq-dave.cert", "seckey/js-erin.cert", "seckey/sq-frank.cert"]
KEYS = ["interop/js-alice.key", "interop/sq-carol.key", "interop/js-bob-protected.key",
        "interop/sq-dave-protected.key", "seckey/js-erin-protected.key",
        "seckey/sq-frank-protected.key"]
PASSPHRASES = {"dave": "dave-pass", "erin": "erin-pass", "frank": "frank-pass"}


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


class PubkeyDecryptTest(OvkTestCase):
    def setUp(self):
        super().setUp()
        self.place_keys(KEYS)

    def place_keys(self, keys):
        """The certificates in pubring.ovk and the secret keys, dearmored by
        our own armor reader, in secring.ovk."""
        with open(os.path.join(self.home, "pubring.ovk"), "wb") as f:
            for c in CERTS:
                f.write(read(c))
        with open(os.path.join(self.home, "secring.ovk"), "wb") as f:
            for k in keys:
                data = read(k)
                if data.startswith(b"-----BEGIN"):
                    r = self.run_ovk("--dearmor", input=data)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    data = r.stdout
                f.write(data)

    def decrypt(self, message, *args, input=None):
        out = os.path.join(self.home, "out")
        if os.path.exists(out):
            os.remove(out)
        r = self.run_ovk("--batch", "--status-fd", "1", "-o", out, *args,
                         os.path.join(DATA, message), input=input)
        got = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                got = f.read()
        return r, got

    def test_messages_of_both_peers_decrypt(self):
        plain = read("interop/plain.txt")
        rows = [
            # message, passphrase, plaintext
            ("interop/js-enc-alice.pgp", None, plain),
            ("interop/sq-enc-alice-zip.pgp", None, plain),
            ("interop/sq-enc-alice-zlib.pgp", None, plain),
            ("interop/js-enc-sign-carol.asc", None, plain),
            ("interop/sq-enc-sign-dave.pgp", "dave", read("interop/large.bin")),
            ("seckey/js-enc-erin.pgp", "erin", plain),
            ("seckey/sq-enc-frank.pgp", "frank", plain),
        ]
        for message, who, want in rows:
            with self.subTest(message=message):
                args = ("--passphrase", PASSPHRASES[who]) if who else ()
                r, got = self.decrypt(message, *args)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(got, want)
                self.assertIn(b"DECRYPTION_OKAY", r.stdout)
                if who:
                    self.assertIn(b"GOOD_PASSPHRASE", r.stdout)

    def test_several_recipients(self):
        # Only the unprotected keys: the recipients without a secret key
        # are passed over, the one with a key decrypts.
        self.place_keys(["interop/js-alice.key", "interop/sq-carol.key"])
        for message in ("seckey/js-enc-multi.pgp", "seckey/sq-enc-multi.pgp"):
            with self.subTest(message=message):
                r, got = self.decrypt(message)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(got, read("interop/plain.txt"))
                self.assertIn(b"NO_SECKEY", r.stdout)

    def test_passphrase_from_descriptor(self):
        r, got = self.decrypt("seckey/sq-enc-frank.pgp", "--passphrase-fd", "0",
                              input=b"frank-pass\n")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(got, read("interop/plain.txt"))

    def test_wrong_passphrase_fails_once_in_batch_mode(self):
        r, got = self.decrypt("seckey/js-enc-erin.pgp", "--passphrase", "not-erin")
        self.assertEqual(r.returncode, 2)
        self.assertIsNone(got)
        self.assertEqual(r.stdout.count(b"BAD_PASSPHRASE"), 1)
        self.assertIn(b"ERROR pkdecrypt_failed 11", r.stdout)
        self.assertIn(b"public key decryption failed: bad passphrase", r.stderr)

    def test_hidden_recipients(self):
        plain = read("interop/plain.txt")
        # Unprotected keys only: each key is tried in turn until one fits.
        r, got = self.decrypt("seckey/sq-enc-alice-hidden.pgp")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(got, plain)
        self.assertIn(b"okay, we are the anonymous recipient.", r.stderr)
        self.assertIn(b"anonymous recipient; trying secret key", r.stderr)
        # The one protected key that fits needs its passphrase; the run's
        # passphrase is offered to every key.
        r, got = self.decrypt("seckey/js-enc-erin-hidden.pgp", "--passphrase", "erin-pass")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(got, plain)
        r, got = self.decrypt("seckey/js-enc-multi-hidden.pgp")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(got, plain)

    def test_try_all_secrets(self):
        r, got = self.decrypt("interop/js-enc-alice.pgp", "--try-all-secrets")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(got, read("interop/plain.txt"))
        self.assertIn(b"okay, we are the anonymous recipient.", r.stderr)

    def test_hidden_recipient_without_a_fitting_key(self):
        self.place_keys(["interop/sq-carol.key"])
        r, got = self.decrypt("seckey/sq-enc-alice-hidden.pgp")
        self.assertEqual(r.returncode, 2)
        self.assertIsNone(got)
        self.assertIn(b"NO_SECKEY 0000000000000000", r.stdout)

    def test_damaged_session_key_packets(self):
        msg = read("interop/js-enc-alice.pgp")
        # The packet's header and the start of its first MPI: cut within
        # it, or flip a byte of the encrypted session key.
        cases = {
            "cut in the header": msg[:6],
            "cut in the MPI": msg[:40],
            "flipped MPI byte": msg[:30] + bytes([msg[30] ^ 0x40]) + msg[31:],
            "flipped top byte": msg[:15] + bytes([msg[15] ^ 0x01]) + msg[16:],
        }
        for name, data in cases.items():
            with self.subTest(name):
                path = os.path.join(self.home, "damaged.pgp")
                with open(path, "wb") as f:
                    f.write(data)
                r, got = self.decrypt(path)
                self.assertIn(r.returncode, (0, 1, 2), r.stderr.decode())
                self.assertFalse(got)
                self.assertNotIn(b"DECRYPTION_OKAY", r.stdout)

    def test_damaged_secret_key_ring(self):
        # A protected key whose encrypted secret parts are cut short.
        key = bytearray(read("seckey/js-erin-protected.key"))
        with open(os.path.join(self.home, "secring.ovk"), "wb") as f:
            f.write(key[:700] + key[701:])
        r, got = self.decrypt("seckey/js-enc-erin.pgp", "--passphrase", "erin-pass")
        self.assertIn(r.returncode, (1, 2), r.stderr.decode())
        self.assertIsNone(got)


if __name__ == "__main__":
    unittest.main()
