"""The key listing commands over the real binary, on a public ring made of
the peers' certificates."""
import os
import unittest

from ovktest import OvkTestCase

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "interop")
ALICE = "91A6ED63D3E5E3BE5C0B7A5B1535894107575039"
CAROL = "5966E58B87510E82A2C1DEF33EDAB2FF64016B65"


class ListingTest(OvkTestCase):
    def setUp(self):
        super().setUp()
        with open(os.path.join(self.home, "pubring.ovk"), "wb") as ring:
            for name in ("js-alice.cert", "sq-carol.cert"):
                with open(os.path.join(DATA, name), "rb") as f:
                    ring.write(f.read())

    def fingerprints(self, *args):
        r = self.run_ovk("--with-colons", "--fixed-list-mode", "--with-fingerprint", *args)
        records = [line.split(":") for line in r.stdout.decode().splitlines()]
        return r, [f[9] for f in records if f[0] == "fpr"], records

    def test_listing_commands(self):
        # (arguments, fingerprints of the primary and subkeys listed first)
        rows = [
            (["--list-keys"], [ALICE, CAROL]),
            (["--list-keys", "carol@example.org"], [CAROL]),
            (["--list-sigs", "Alice"], [ALICE]),
            (["--check-sigs", "Alice"], [ALICE]),
            (["-k", "carol@example.org"], [CAROL]),
        ]
        for args, primaries in rows:
            with self.subTest(args=args):
                r, fprs, records = self.fingerprints(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                pubs = [f for f in records if f[0] == "pub"]
                self.assertEqual(len(pubs), len(primaries))
                for fpr in primaries:
                    self.assertIn(fpr, fprs)
                has_sigs = any(f[0] == "sig" for f in records)
                self.assertEqual(has_sigs, args[0] in ("--list-sigs", "--check-sigs"))
        # The revoked second user ID of Alice is marked so.
        _, _, records = self.fingerprints("--list-keys", "Alice")
        self.assertIn("r", [f[1] for f in records if f[0] == "uid"])
        # Checked signatures carry their mark: "!" good.
        _, _, records = self.fingerprints("--check-sigs", "Alice")
        self.assertIn("!", [f[1] for f in records if f[0] == "sig"])

    def test_a_name_that_is_not_there(self):
        r = self.run_ovk("--list-keys", "nobody@example.org")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"error reading key: public key not found", r.stderr)

    def test_human_listing_names_the_ring(self):
        r = self.run_ovk("--list-keys")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn(os.path.join(self.home, "pubring.ovk"), out)
        self.assertIn("Alice <alice@example.org>", out)
        self.assertIn("Carol <carol@example.org>", out)


if __name__ == "__main__":
    unittest.main()
