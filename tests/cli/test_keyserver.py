"""The keyserver commands over the real binary, with the test helper
stand-in installed beside a copy of the program as "ovkkeys_hkp": what
each command asks of the helper and what it does with the reply. No
network is used."""
import json
import os
import shutil
import subprocess
import unittest

from ovktest import OvkTestCase, OVK

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
STANDIN = os.path.join(HERE, "..", "support", "ovkkeys_standin.py")
ERIN = "FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415"
ALICE = "91A6ED63D3E5E3BE5C0B7A5B1535894107575039"


class KeyserverCommandTest(OvkTestCase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.home, "bin")
        os.mkdir(self.bin)
        self.ovk = os.path.join(self.bin, "ovk")
        shutil.copy(OVK, self.ovk)
        shutil.copy(STANDIN, os.path.join(self.bin, "ovkkeys_hkp"))
        os.chmod(os.path.join(self.bin, "ovkkeys_hkp"), 0o755)
        self.reply({"GET": {"reply": "VERSION 1\n\n",
                            "reply_files": [os.path.join(DATA, "import", "sq-erin.cert")]},
                    "*": {"reply": "VERSION 1\n\n"}})

    def reply(self, table):
        with open(os.path.join(self.bin, "standin.json"), "w") as f:
            json.dump(table, f)

    def run_copy(self, *args, input=b""):
        env = dict(os.environ, ORVIKHOME=self.home)
        return subprocess.run([self.ovk, "--no-tty", "--status-fd", "2", *args], input=input,
                              capture_output=True, env=env, timeout=120)

    def requests(self):
        out = []
        n = 0
        while os.path.exists(os.path.join(self.bin, "call-%d.request" % n)):
            with open(os.path.join(self.bin, "call-%d.request" % n), "rb") as f:
                out.append(f.read().decode("latin-1"))
            n += 1
        return out

    def test_receive_imports_what_the_helper_returns(self):
        r = self.run_copy("--keyserver", "hkp://keys.example.org", "--recv-keys", ERIN)
        self.assertEqual(r.returncode, 0, r.stderr)
        (req,) = self.requests()
        self.assertIn("HOST keys.example.org\n", req)
        self.assertIn("COMMAND GET\n\n0x%s\n" % ERIN, req)
        self.assertIn(b"IMPORT_OK 1 " + ERIN.encode(), r.stderr)
        listing = self.run_copy("--with-colons", "--fingerprint", ERIN)
        self.assertIn(ERIN.encode(), listing.stdout)

    def test_a_user_id_is_not_a_key_id_and_no_helper_runs(self):
        r = self.run_copy("--keyserver", "hkp://keys.example.org", "--recv-keys", "Erin")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b'"Erin" not a key ID: skipping', r.stderr)
        self.assertEqual(self.requests(), [])

    def test_options_reach_the_helper(self):
        r = self.run_copy("--keyserver", "hkp://keys.example.org",
                          "--keyserver-options", "honor-http-proxy,timeout=5",
                          "--recv-keys", ERIN)
        self.assertEqual(r.returncode, 0, r.stderr)
        (req,) = self.requests()
        self.assertIn("OPTION http-proxy\n", req)
        self.assertIn("OPTION timeout=5\n", req)

    def test_send_and_search(self):
        self.run_copy("--batch", "--import", os.path.join(DATA, "import", "sq-erin.cert"))
        r = self.run_copy("--keyserver", "hkp://keys.example.org", "--send-keys", ERIN)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("COMMAND SEND\n", self.requests()[0])
        self.assertIn("-----BEGIN PGP PUBLIC KEY BLOCK-----", self.requests()[0])

        self.reply({"SEARCH": {"reply": "VERSION 1\n\ninfo:1:1\npub:%s:1:3072:1767225600::\n"
                                        "uid:Erin <erin@example.org>:1767225600::\n" % ERIN}})
        r = self.run_copy("--keyserver", "hkp://keys.example.org", "--command-fd", "0",
                          "--search-keys", "erin", input=b"q\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("COMMAND SEARCH\n\nerin\n", self.requests()[1])
        self.assertIn(b"Erin <erin@example.org>", r.stdout + r.stderr)

    def test_refresh_asks_a_keys_preferred_keyserver_first(self):
        r = self.run_copy("--batch", "--import", os.path.join(DATA, "import", "sq-erin.key"),
                          os.path.join(DATA, "interop", "js-alice.cert"))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_copy("--command-fd", "0", "--edit-key", ERIN, "keyserver hkp://pref.example",
                          "save", input=b"y\ny\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_copy("--keyserver", "hkp://main.example",
                          "--keyserver-options", "honor-keyserver-url", "--refresh-keys")
        self.assertEqual(r.returncode, 0, r.stderr)
        first, second = self.requests()
        self.assertIn("HOST pref.example\n", first)
        self.assertIn("0x%s\n" % ERIN, first)
        # The configured keyserver only for the key that names none.
        self.assertIn("HOST main.example\n", second)
        self.assertIn("0x%s\n" % ALICE, second)
        self.assertNotIn(ERIN, second)
        self.assertIn(b"refreshing 1 key from hkp://main.example", r.stderr)

    def test_fetch_keys_by_uri(self):
        r = self.run_copy("--fetch-keys", "hkp://one.example/keys/erin.asc", "no-scheme")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"WARNING: unable to parse URI no-scheme", r.stderr)
        (req,) = self.requests()
        self.assertIn("HOST one.example\n", req)
        self.assertIn("PATH /keys/erin.asc\n", req)

    def test_missing_signer_key_is_fetched_when_verifying(self):
        signed = os.path.join(DATA, "interop", "sq-signed.pgp")
        self.reply({"GET": {"reply": "VERSION 1\n\n",
                            "reply_files": [os.path.join(DATA, "interop", "sq-carol.cert")]}})
        r = self.run_copy("--keyserver", "hkp://keys.example.org",
                          "--keyserver-options", "auto-key-retrieve", "--verify", signed)
        self.assertEqual(len(self.requests()), 1, r.stderr)
        self.assertIn("COMMAND GET\n", self.requests()[0])
        self.assertIn(b"GOODSIG", r.stderr)


if __name__ == "__main__":
    unittest.main()
