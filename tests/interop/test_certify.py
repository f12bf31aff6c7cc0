"""Certifications and self-signature edits that ovk makes, as the peers
read them.

ovk_certify_tool runs the key editor's certification (Alice certifies
Carol's user IDs) and its self-signature edits on the peers' keys.
OpenPGP.js must find the certifications valid with Alice's key and sq's
packet dump must show their classes and subpackets; after each edit both
peers must read the new expiry, primary user ID, preferences, keyserver
URL or notation.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import peers

DATA = os.path.join(peers.SOURCE, "tests", "data", "interop")
TOOL = os.environ.get("OVK_CERTIFY_TOOL",
                      os.path.join(peers.SOURCE, "build", "tests", "interop", "ovk_certify_tool"))
KEYINFO = os.path.join(peers.HERE, "openpgpjs-keyinfo.cjs")
ALICE_KEYID = "1535894107575039"
DAY = 86400


class CertifyInterop(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(TOOL):
            self.skipTest("ovk_certify_tool is not built")
        self.dir = tempfile.mkdtemp(prefix="ovk-certify-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def tool(self, *args, answers=""):
        proc = subprocess.run([TOOL, *args], input=answers.encode(), capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))

    def keyinfo(self, cert, signer=None):
        env = dict(os.environ, OPENPGPJS=peers.openpgpjs_dir() or "")
        proc = subprocess.run(["node", KEYINFO, cert] + ([signer] if signer else []),
                              capture_output=True, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        return json.loads(proc.stdout)

    def sq_text(self, *args):
        return peers.sq(*args).stdout.decode(errors="replace")

    # ---- certifications ----

    def certify(self, flags, answers=""):
        home = self.path("home")
        os.makedirs(home, exist_ok=True)
        shutil.copy(os.path.join(DATA, "js-alice.cert"), os.path.join(home, "pubring.ovk"))
        shutil.copy(os.path.join(DATA, "js-alice.key"), os.path.join(home, "secring.ovk"))
        out = self.path("certified-%s.pgp" % flags)
        self.tool("certify", home, os.path.join(DATA, "sq-carol.cert"), out, flags,
                  answers=answers)
        return out

    def alice_certifications(self, dump):
        """The subpacket lines of each signature issued by Alice."""
        sigs, current = [], None
        for line in dump.splitlines():
            line = line.strip()
            if line.startswith("Signature Packet"):
                current = []
                sigs.append(current)
            elif current is not None:
                current.append(line)
        return [s for s in sigs if "Issuer: " + ALICE_KEYID in s]

    def test_certifications_verify_and_dump(self):
        peers.require(self, "openpgpjs", "sq")
        rows = [
            ("-", "", ["Type: GenericCertification", "Hash algo: SHA256"],
             ["Exportable certification", "Revocable", "Trust signature"]),
            ("ltnr", "2\n1\nexample.org\n",
             ["Type: GenericCertification", "Exportable certification: false",
              "Revocable: false", "Trust signature: level 1 trust 120",
              "Regular expression: <[^>]+[@.]example\\.org>$ (critical)"], []),
            ("t", "1\n3\n\n", ["Trust signature: level 3 trust 60"],
             ["Regular expression", "Exportable certification"]),
        ]
        for flags, answers, shown, absent in rows:
            with self.subTest(flags=flags):
                out = self.certify(flags, answers)
                users = self.keyinfo(out, os.path.join(DATA, "js-alice.cert"))["users"]
                by_alice = [u for u in users if u[1] == ALICE_KEYID]
                self.assertEqual(len(by_alice), 2, users)  # both of Carol's user IDs
                self.assertTrue(all(u[2] is True for u in by_alice), users)
                sigs = self.alice_certifications(self.sq_text("packet", "dump", out))
                self.assertEqual(len(sigs), 2)
                for sig in sigs:
                    for text in shown:
                        self.assertIn(text, sig)
                    for text in absent:
                        self.assertFalse([l for l in sig if l.startswith(text)], sig)

    # ---- self-signature edits ----

    def edit(self, key, cert, command, arg=None, answers=""):
        out = self.path("%s.pgp" % command)
        self.tool("edit", key, cert, out, command, *([arg] if arg else []), answers=answers)
        return out

    def carol_key(self):
        out = self.path("carol.key")
        peers.sq("dearmor", os.path.join(DATA, "sq-carol.key"), "-o", out)
        return out

    def test_expiry_of_key_and_subkey(self):
        peers.require(self, "openpgpjs", "sq")
        key, cert = os.path.join(DATA, "js-alice.key"), os.path.join(DATA, "js-alice.cert")
        before = int(time.time())
        out = self.edit(key, cert, "expire", answers="10\n")
        info = self.keyinfo(out)
        self.assertTrue(before + 10 * DAY <= info["expires"] <= int(time.time()) + 10 * DAY,
                        info)
        self.assertEqual(info["subkey_expires"], [None])
        inspect = self.sq_text("inspect", out)
        self.assertEqual(inspect.count("Expiration time: "), 1, inspect)
        self.assertIn(time.strftime("Expiration time: %Y-%m-%d",
                                    time.gmtime(info["expires"])), inspect)

        out = self.edit(key, cert, "expire-subkey", answers="20\n")
        info = self.keyinfo(out)
        self.assertIsNone(info["expires"])
        self.assertTrue(before + 20 * DAY <= info["subkey_expires"][0]
                        <= int(time.time()) + 20 * DAY, info)
        self.assertIn(time.strftime("Expiration time: %Y-%m-%d",
                                    time.gmtime(info["subkey_expires"][0])),
                      self.sq_text("inspect", out))

    def test_primary_user_id(self):
        peers.require(self, "openpgpjs", "sq")
        cert = os.path.join(DATA, "sq-carol.cert")
        self.assertEqual(self.keyinfo(cert)["primary"], "Carol <carol@example.org>")
        out = self.edit(self.carol_key(), cert, "primary", "2")
        self.assertEqual(self.keyinfo(out)["primary"], "Carol Two <carol@two.example>")
        dump = self.sq_text("packet", "dump", out)
        self.assertEqual(dump.count("Primary User ID: true"), 1, dump)
        # The flag follows Carol Two's user ID packet.
        self.assertGreater(dump.index("Primary User ID: true"), dump.index("carol@two.example"))

    def test_preferences_keyserver_and_notation(self):
        peers.require(self, "openpgpjs", "sq")
        key, cert = os.path.join(DATA, "js-alice.key"), os.path.join(DATA, "js-alice.cert")
        rows = [
            ("setpref", "AES256 AES SHA512 SHA256 ZLIB",
             {"sym": [9, 7], "hash": [10, 8], "compress": [2]},
             ["Symmetric algo preferences: AES256, AES128", "Hash preferences: SHA512, SHA256",
              "Compression preferences: Zlib"]),
            ("keyserver", "hkps://keys.example.org", {"keyserver": "hkps://keys.example.org"},
             ["Preferred keyserver: hkps://keys.example.org"]),
            ("notation", "who@example.org=me", {}, ["Notation: who@example.org"]),
        ]
        for command, arg, expected, dumped in rows:
            with self.subTest(command=command):
                out = self.edit(key, cert, command, arg)
                info = self.keyinfo(out)
                for field, value in expected.items():
                    self.assertEqual(info[field], value, info)
                if command == "notation":
                    self.assertIn(["who@example.org", "me"], info["notations"])
                dump = self.sq_text("packet", "dump", out)
                for text in dumped:
                    self.assertIn(text, dump)


if __name__ == "__main__":
    unittest.main()
