"""Start-up, the options and the command dispatch, over the real binary."""
import os
import unittest

from ovktest import OvkTestCase

GOLDEN = os.path.join(os.path.dirname(__file__), "golden")

# A valid value for every option that takes one. Options not named here
# take no argument. Paths are relative to the test's home ("{home}").
VALUES = {
    "output": "{home}/out", "max-output": "0x100", "set-filename": "name.txt",
    "set-filesize": "100", "comment": "a comment", "recipient": "alice",
    "hidden-recipient": "bob", "remote-user": "carol", "user": "dave",
    "default-recipient": "erin", "encrypt-to": "frank", "hidden-encrypt-to": "grace",
    "local-user": "heidi", "sign-with": "ivan", "default-key": "judy",
    "group": "team=alice bob", "ungroup": "team", "cipher-algo": "AES256",
    "digest-algo": "SHA256", "cert-digest-algo": "SHA512", "compress-algo": "zlib",
    "compression-algo": "1", "compress-level": "6", "bzip2-compress-level": "9",
    "s2k-mode": "1", "s2k-digest-algo": "SHA1", "s2k-cipher-algo": "AES",
    "s2k-count": "65536", "disable-cipher-algo": "CAST5", "disable-pubkey-algo": "ELG-E",
    "default-preference-list": "AES256 AES SHA256 SHA1 ZLIB ZIP",
    "personal-cipher-preferences": "AES256 AES", "personal-cipher-prefs": "TWOFISH",
    "personal-digest-preferences": "SHA512 SHA256", "personal-digest-prefs": "SHA1",
    "personal-compress-preferences": "ZLIB ZIP", "personal-compress-prefs": "none",
    "load-extension": "{home}/no-such-plugin.so",
    "default-sig-expire": "1y", "default-cert-expire": "2w",
    "default-cert-level": "2", "default-cert-check-level": "3", "min-cert-level": "1",
    "set-notation": "note@example.org=value", "notation-data": "n2@example.org=v",
    "sig-notation": "sig@example.org=v", "cert-notation": "cert@example.org=v",
    "set-policy-url": "https://example.org/policy", "sig-policy-url": "!https://example.org/s",
    "cert-policy-url": "https://example.org/c", "sig-keyserver-url": "hkp://keys.example.org",
    "photo-viewer": "display %i", "trust-model": "pgp", "force-ownertrust": "marginal",
    "completes-needed": "2", "marginals-needed": "4", "max-cert-depth": "7",
    "trusted-key": "0123456789ABCDEF", "trustdb-name": "{home}/trust.ovk",
    "keyring": "extra.ovk", "primary-keyring": "primary.ovk", "secret-keyring": "sec2.ovk",
    "list-options": "show-photos,show-sig-subpackets=2", "verify-options": "show-notations",
    "import-options": "merge-only", "export-options": "export-minimal",
    "keyid-format": "0xlong", "override-session-key": "9:00112233445566778899AABBCCDDEEFF",
    "keyserver": "hkp://keys.example.org", "keyserver-options": "auto-key-retrieve",
    "default-keyserver-url": "hkp://keys.example.org", "auto-key-locate": "local",
    "exec-path": "/usr/bin:/bin", "temp-directory": "{home}", "command-fd": "0",
    "command-file": "{home}/empty", "status-fd": "2", "status-file": "{home}/status",
    "attribute-fd": "2", "attribute-file": "{home}/attributes", "logger-fd": "2",
    "logger-file": "{home}/log", "passphrase": "not a secret", "passphrase-fd": "0",
    "passphrase-file": "{home}/empty", "passphrase-repeat": "2",
    "display-charset": "utf-8", "charset": "iso-8859-1", "display": ":0",
    "ttyname": "/dev/tty1", "ttytype": "xterm", "lc-ctype": "C", "lc-messages": "C",
    "options": "{home}/empty", "homedir": "{home}", "debug": "0", "ovk-agent-info": "x",
    "run-as-shm-coprocess": "0", "limit-card-insert-tries": "3", "reader-port": "0",
    "ctapi-driver": "libctapi.so", "pcsc-driver": "libpcsclite.so.1",
}

# Options that are refused by design, with their message.
REFUSED = {"run-as-shm-coprocess": b"shared memory coprocessing is not available",
           "load-extension": b"invalid module `"}


def write_conf(self, text, mode=0o600):
    path = os.path.join(self.home, "ovk.conf")
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)
    os.chmod(path, mode)
    return path


def option_names(dump):
    return [line[2:] for line in dump.decode().splitlines()]


class OptionTableTest(OvkTestCase):
    def test_dump_options_golden(self):
        r = self.run_ovk("--dump-options")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(GOLDEN, "dump-options.txt"), "rb") as f:
            self.assertEqual(r.stdout, f.read())

    def commands(self):
        # The commands are the table entries before the first plain option.
        names = option_names(self.run_ovk("--dump-options").stdout)
        return set(names[:names.index("armor")])

    def options(self):
        names = option_names(self.run_ovk("--dump-options").stdout)
        builtins = {"dump-options", "help", "version", "warranty"}
        return [n for n in names[names.index("armor"):] if n not in builtins]

    def expect(self, r, name):
        if name in REFUSED:
            self.assertEqual(r.returncode, 2)
            self.assertIn(REFUSED[name], r.stderr)
        else:
            self.assertEqual(r.returncode, 0, (name, r.stderr))

    def test_every_option_on_the_command_line(self):
        open(os.path.join(self.home, "empty"), "w").close()
        for name in self.options():
            with self.subTest(option=name):
                args = ["--" + name]
                if name in VALUES:
                    args.append(VALUES[name].format(home=self.home))
                self.expect(self.run_ovk(*args, "--ovkconf-test", input=b""), name)

    def test_every_option_in_the_configuration_file(self):
        open(os.path.join(self.home, "empty"), "w").close()
        conf = os.path.join(self.home, "ovk.conf")
        for name in self.options():
            with self.subTest(option=name):
                line = name
                if name in VALUES:
                    line += " " + VALUES[name].format(home=self.home)
                with open(conf, "w") as f:
                    f.write(line + "\n")
                os.chmod(conf, 0o600)
                self.expect(self.run_ovk("--ovkconf-test", input=b""), name)

    def test_every_command_is_dispatched_and_none_claims_success(self):
        # A command whose work comes later names itself and fails; none
        # crashes and none ends with 0 unless it really ran.
        runs = {"print-md", "print-mds", "enarmor", "enarmour", "dearmor", "dearmour",
                "gen-random", "gen-prime", "list-config", "check-trustdb", "update-trustdb",
                "list-trustdb", "export-ownertrust", "import-ownertrust", "ovkconf-list",
                "ovkconf-test", "rebuild-keydb-caches", "list-ownertrust", "fix-trustdb",
                "list-keys", "list-key", "list-public-keys", "list-sigs", "list-sig",
                "check-sigs", "check-sig", "list-secret-keys", "fingerprint", "list-packets",
                "verify", "verify-files", "decrypt", "decrypt-files", "pipemode",
                "import", "fast-import", "export", "export-secret-keys", "export-secret-subkeys",
                "delete-keys", "delete-secret-keys", "delete-secret-and-public-keys",
                "gen-revoke", "desig-revoke", "send-keys", "recv-keys", "search-keys",
                "refresh-keys", "fetch-keys",
                "encrypt", "encrypt-files", "symmetric", "store",
                "sign", "detach-sign", "clearsign",
                "sign-key", "lsign-key", "edit-key",
                "gen-key",
                "card-status", "card-edit", "change-pin"}
        for name in sorted(self.commands() - runs):
            with self.subTest(command=name):
                r = self.run_ovk("--" + name, "--batch", input=b"")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertTrue(b"not available yet" in r.stderr or b"usage: ovk" in r.stderr,
                                r.stderr)
                self.assertNotIn(b"ovk: fatal", r.stderr)
                self.assertEqual(os.listdir(self.home), [], name)


class TrustCommandTest(OvkTestCase):
    def test_fix_trustdb_prints_the_recreate_hint(self):
        r = self.run_ovk("--fix-trustdb")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"You may try to re-create the trustdb using the commands:", r.stderr)
        # Level 0: the database is not created for it.
        self.assertNotIn("trustdb.ovk", os.listdir(self.home))

    def test_check_trustdb_creates_the_database(self):
        r = self.run_ovk("--check-trustdb")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("trustdb.ovk", os.listdir(self.home))

    def test_trustdb_name(self):
        name = os.path.join(self.home, "elsewhere.ovk")
        r = self.run_ovk("--trustdb-name", name, "--check-trustdb")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(name))
        self.assertNotIn("trustdb.ovk", os.listdir(self.home))


class KeyRingTest(OvkTestCase):
    def rings(self, *args):
        r = self.run_ovk(*args, "--check-trustdb")
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(n for n in os.listdir(self.home) if not n.startswith("trustdb") and
                      not n.endswith(".lock"))

    def test_which_rings_are_registered(self):
        self.assertEqual(self.rings(), ["pubring.ovk", "secring.ovk"])

    def test_extra_rings_beside_the_default_ones(self):
        # Only the first ring of a kind is created; extra ones must exist.
        for name in ("a.ovk", "s.ovk"):
            open(os.path.join(self.home, name), "w").close()
        self.assertEqual(self.rings("--keyring", "a.ovk", "--secret-keyring", "s.ovk"),
                         ["a.ovk", "pubring.ovk", "s.ovk", "secring.ovk"])

    def test_no_default_keyring(self):
        self.assertEqual(self.rings("--no-default-keyring", "--primary-keyring", "p.ovk",
                                    "--secret-keyring", "s.ovk"), ["p.ovk", "s.ovk"])


class ExitCodeTest(OvkTestCase):
    def test_checked_options_alone_exit_0_silently(self):
        # Nothing to say: no warning (such as the one on insecure memory),
        # no output.
        r = self.run_ovk("--ovkconf-test")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(os.listdir(self.home), [])

    def test_any_logged_error_is_exit_2(self):
        cases = [
            ["--marginals-needed", "1", "--ovkconf-test"],  # a failed check
            ["--print-md"],                                  # a usage error
            ["-s", "-d"],                                     # refused combination
            ["--bogus"],                                      # parser error
            [],                                               # no command: not available yet
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_ovk(*args, input=b"").returncode, 2)

    def test_a_note_alone_keeps_exit_0(self):
        r = self.run_ovk("--s2k-mode", "0", "--ovkconf-test")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"NOTE: simple S2K mode (0) is strongly discouraged", r.stderr)


class CommandCombinationTest(OvkTestCase):
    # (arguments, what stderr must hold). The command a combination becomes
    # shows in the message naming it.
    CASES = [
        (["-s", "-d"], b"conflicting commands"),
        (["-e", "--verify"], b"conflicting commands"),
        (["-k", "-e"], b"conflicting commands"),
        (["--export", "--import"], b"conflicting commands"),
        (["--multifile", "--sign", "a", "b"], b"--sign does not yet work with --multifile"),
        (["--multifile", "-b", "a"], b"--detach-sign does not yet work with --multifile"),
        (["--multifile", "-c"], b"--symmetric does not yet work with --multifile"),
        (["--multifile", "-c", "-e"], b"--symmetric --encrypt does not yet work with --multifile"),
        (["--multifile", "--clearsign"], b"--clearsign does not yet work with --multifile"),
        (["--multifile", "--store"], b"--store does not yet work with --multifile"),
        (["-c", "-e", "--s2k-mode", "0"], b"you cannot use --symmetric --encrypt with --s2k-mode 0"),
        (["-c", "-e", "--pgp7"], b"you cannot use --symmetric --encrypt while in --pgp7 mode"),
        (["-cse", "--rfc1991"], b"you cannot use --symmetric --sign --encrypt while in --rfc1991 mode"),
        (["--gen-revoke"], b"usage: ovk [options] --gen-revoke user-id\n"),
        (["--sign-key", "a", "b"], b"usage: ovk [options] --sign-key user-id\n"),
        (["--edit-key"], b"usage: ovk [options] --edit-key user-id [commands]\n"),
        (["-k", "a", "b", "c"], b"usage: ovk [options] -k[v][v][v][c] [user-id] [keyring]\n"),
        (["--symmetric", "a", "b"], b"usage: ovk [options] --symmetric [filename]\n"),
        (["--no-batch", "--gen-key", "x"], b"usage: ovk [options] --gen-key\n"),
        (["--batch", "--gen-key", "x", "y"], b"usage: ovk [options] --gen-key [parameterfile]\n"),
        (["--update-trustdb", "x"], b"usage: ovk [options] --update-trustdb\n"),
        (["--import-ownertrust", "a", "b"], b"usage: ovk [options] --import-ownertrust [file]\n"),
        (["--change-pin", "1", "2"], b"usage: ovk [options] --change-pin [no]\n"),
    ]

    # Combinations whose command runs: its failure message names it (there
    # is no signing key in the empty home).
    RUNNING = [
        (["-se", "-c"], b"[stdin]: symmetric+sign+encrypt failed: invalid passphrase"),
        (["-cs", "-e"], b"[stdin]: symmetric+sign+encrypt failed: invalid passphrase"),
        (["-s", "-e"], b"[stdin]: sign+encrypt failed: secret key not available"),
        (["-e", "-s"], b"[stdin]: sign+encrypt failed: secret key not available"),
        (["-c", "-s"], b"[stdin]: sign+symmetric failed: secret key not available"),
        (["--sign", "--clearsign"], b"[stdin]: clearsign failed"),
        (["--clearsign", "--sign"], b"[stdin]: clearsign failed"),
        (["-sat"], b"[stdin]: clearsign failed"),
        (["-sbat"], b"signing failed: secret key not available"),
        (["-s", "-s"], b"signing failed: secret key not available"),
    ]

    def test_combinations_that_run(self):
        for args, message in self.RUNNING:
            with self.subTest(args=args):
                r = self.run_ovk("--batch", *args, input=b"")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)

    def test_combinations_and_conflicts(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                r = self.run_ovk("--batch", *args, input=b"")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(os.listdir(self.home), [], "nothing is created before the command")

    def test_symmetric_with_encrypt_in_either_order(self):
        # Both orders run the one command that also asks for a passphrase.
        for args in (["-e", "-c"], ["-c", "-e"]):
            with self.subTest(args=args):
                r = self.run_ovk("--batch", *args, input=b"")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"can't query passphrase in batch mode", r.stderr)
                self.assertIn(b"[stdin]: encryption failed: invalid passphrase", r.stderr)

    def test_listing_forms_of_the_fingerprint_option_and_k(self):
        # --fingerprint alone lists keys; -k followed by -c lists with
        # fingerprints. Both run, so the default rings are made.
        r = self.run_ovk("--batch", "--fingerprint", input=b"")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_ovk("--batch", "-kc", "name", input=b"")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"error reading key: public key not found", r.stderr)
        self.assertIn("pubring.ovk", os.listdir(self.home))

    def test_recipients_without_public_key_encryption(self):
        r = self.run_ovk("-c", "-r", "bob", input=b"")
        self.assertIn(b"WARNING: recipients (-r) given without using public key encryption", r.stderr)
        r = self.run_ovk("-q", "-c", "-r", "bob", input=b"")
        self.assertNotIn(b"recipients (-r)", r.stderr)

    def test_unreadable_ring_of_k(self):
        r = self.run_ovk("-k", "name", os.path.join(self.home, "missing.ovk"))
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"can't open `%s': No such file or directory" %
                      os.path.join(self.home, "missing.ovk").encode(), r.stderr)
        self.assertEqual(os.listdir(self.home), [])

    def test_greeting_for_interactive_commands(self):
        r = self.run_ovk("--edit-key", "x", input=b"")
        self.assertTrue(r.stderr.startswith(b"ovk (Orvik) 0.1.0; "), r.stderr)
        for quiet in ("--batch", "--no-greeting"):
            r = self.run_ovk(quiet, "--edit-key", "x", input=b"")
            self.assertFalse(r.stderr.startswith(b"ovk (Orvik)"), r.stderr)


class OptionCheckTest(OvkTestCase):
    # (arguments, message, exit code) for the checks made while and after
    # the options are read.
    CASES = [
        (["--completes-needed", "0"], b"completes-needed must be greater than 0", 2),
        (["--marginals-needed", "1"], b"marginals-needed must be greater than 1", 2),
        (["--max-cert-depth", "0"], b"max-cert-depth must be in the range from 1 to 255", 2),
        (["--max-cert-depth", "256"], b"max-cert-depth must be in the range from 1 to 255", 2),
        (["--default-cert-level", "4"], b"invalid default-cert-level; must be 0, 1, 2, or 3", 2),
        (["--min-cert-level", "0"], b"invalid min-cert-level; must be 1, 2, or 3", 2),
        (["--s2k-mode", "2"], b"invalid S2K mode; must be 0, 1 or 3", 2),
        (["--cipher-algo", "rot13"], b"selected cipher algorithm is invalid", 2),
        (["--cipher-algo", "idea"], b"the IDEA cipher plugin is not present", 2),
        (["--digest-algo", "crc"], b"selected digest algorithm is invalid", 2),
        (["--cert-digest-algo", "crc"], b"selected certification digest algorithm is invalid", 2),
        (["--compress-algo", "bzip2"], b"selected compression algorithm is invalid", 2),
        (["--compress-algo", "7"], b"selected compression algorithm is invalid", 2),
        (["--s2k-cipher-algo", "x"], b"selected cipher algorithm is invalid", 2),
        (["--s2k-digest-algo", "x"], b"selected digest algorithm is invalid", 2),
        (["--personal-digest-preferences", "SHA1 SHA1"], b"invalid personal digest preferences", 2),
        (["--personal-cipher-preferences", "S1"], b"invalid personal cipher preferences", 2),
        (["--personal-compress-preferences", "bzip2"], b"invalid personal compress preferences", 2),
        (["--default-preference-list", "AES, SHA1"], b"invalid default preferences", 2),
        (["--trust-model", "blind"], b"unknown trust model `blind'", 2),
        (["--force-ownertrust", "lots"], b"invalid ownertrust `lots'", 2),
        (["--keyid-format", "medium"], b"unknown keyid-format `medium'", 2),
        (["--list-options", "show-sig-subpackets=0"], b"invalid list options", 2),
        (["--list-options", "show-sig-subpackets=128"], b"invalid list options", 2),
        (["--list-options", "show-st"], b"ambiguous option `show-st'", 2),
        (["--verify-options", "show-sig-expire"], b"invalid verify options", 2),
        (["--import-options", "import-everything"], b"invalid import options", 2),
        (["--export-options", "export-"], b"ambiguous option `export-'", 2),
        (["--keyserver-options", "use-temp-files,x-custom = 1,no-auto-key-retrieve"],
         b"WARNING: keyserver option `use-temp-files' is not used on this platform", 0),
        (["--group", "friends"], b"no = sign found in group definition `friends'", 2),
        (["--default-sig-expire", "soon"], b"`soon' is not a valid signature expiration", 2),
        (["--default-cert-expire", "1x"], b"`1x' is not a valid signature expiration", 2),
        (["--sig-policy-url", "!"], b"the given signature policy URL is invalid", 2),
        (["--cert-policy-url", "http://x/\x7f"], b"the given certification policy URL is invalid", 2),
        (["--sig-keyserver-url", "\u00e9"], b"the given preferred keyserver URL is invalid", 2),
        (["--charset", "klingon"], b"`klingon' is not a valid character set", 2),
        (["--keyserver", "hkp://[::1"], b"could not parse keyserver URL", 2),
        (["--auto-key-locate", "telepathy"], b"invalid auto-key-locate list", 2),
        (["--passphrase-file", "/nonexistent/p"], b"can't open `/nonexistent/p'", 2),
        (["--status-file", "/nonexistent/s"], b"can't create `/nonexistent/s'", 2),
        (["--textmode", "--no-literal"], b"--textmode not allowed with --no-literal!", 2),
        (["--set-filename", "x", "--no-literal"], b"--set-filename makes no sense with --no-literal!", 2),
        (["--for-your-eyes-only", "--no-literal"],
         b"--for-your-eyes-only makes no sense with --no-literal!", 2),
        # Notes that leave the run successful.
        (["--pgp6", "--cipher-algo", "AES"],
         b"you may not use cipher algorithm `AES' while in --pgp6 mode\n"
         b"ovk: this message may not be usable by PGP 6.x", 0),
        (["--pgp8", "--digest-algo", "SHA512"],
         b"you may not use digest algorithm `SHA512' while in --pgp8 mode", 0),
        (["--pgp7", "--cert-digest-algo", "SHA256"],
         b"you may not use digest algorithm `SHA256' while in --pgp7 mode", 0),
        (["--pgp7", "--compress-algo", "zlib"],
         b"you may not use compression algorithm `ZLIB' while in --pgp7 mode", 0),
        (["--for-your-eyes-only", "--set-filename", "x"],
         b"WARNING: --for-your-eyes-only overrides --set-filename", 0),
        (["--use-agent"], b"NOTE: --use-agent is not available in this version", 0),
        (["--set-filesize", "9"], b"NOTE: --set-filesize is not for normal use!", 0),
        (["--force-ownertrust", "full"], b"NOTE: --force-ownertrust is not for normal use!", 0),
        (["--show-notation"], b"WARNING: \"--show-notation\" is a deprecated option", 0),
        (["--merge-only"], b"please use \"--import-options merge-only\" instead", 0),
        (["--logger-file", "socket:///tmp/nowhere"], b"", 0),
        (["-z", "0", "-t", "-a", "-o", "out", "-v", "-q", "-n", "-i", "-N", "n@example.org=v"], b"", 0),
        (["--group", "a=b c", "--group", "A=d", "--ungroup", "a"], b"", 0),
        (["--list-options", 'show-sig-subpackets="2,20"'], b"", 0),
    ]

    def test_checks(self):
        for args, message, code in self.CASES:
            with self.subTest(args=args):
                r = self.run_ovk(*args, "--ovkconf-test", input=b"")
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                if code:
                    self.assertEqual(os.listdir(self.home), [])

    def test_parser_errors_on_the_command_line(self):
        cases = [
            (["--bogus"], b"Invalid option \"--bogus\""),
            (["-x"], b"Invalid option \"-x\""),
            (["--ver"], b"Option \"--ver\" is ambiguous"),
            (["--armor=yes"], b"Option \"--armor=yes\" does not expect an argument"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                # The run ends at the first error: the later option never acts.
                r = self.run_ovk(*args, "--status-file", os.path.join(self.home, "s"), "--ovkconf-test")
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                self.assertEqual(os.listdir(self.home), [])
        r = self.run_ovk("--ovkconf-test", "--output")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"Missing argument for option \"--output\"", r.stderr)

    def test_deprecated_option_in_a_file_names_file_and_line(self):
        self.write_conf("verbose\nshow-photos\n")
        r = self.run_ovk("--ovkconf-test")
        self.assertEqual(r.returncode, 0, r.stderr)
        conf = os.path.join(self.home, "ovk.conf").encode()
        self.assertIn(conf + b":2: deprecated option \"show-photos\"", r.stderr)
        self.assertIn(b"please use \"list-options show-photos\" instead", r.stderr)

    def test_pgp2_refusals(self):
        path = os.path.join(self.home, "f")
        open(path, "w").close()
        cases = [
            (["-s", path], b"you can only make detached or clear signatures while in --pgp2 mode"),
            (["-se", path], b"you can't sign and encrypt at the same time while in --pgp2 mode"),
            (["-c"], b"you must use files (and not a pipe) when working with --pgp2 enabled."),
            (["-b"], b"you must use files (and not a pipe) when working with --pgp2 enabled."),
            (["-e", path], b"encrypting a message in --pgp2 mode requires the IDEA cipher"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_ovk("--pgp2", *args, input=b"")
                self.assertIn(message, r.stderr)
                self.assertIn(b"this message may not be usable by PGP 2.x", r.stderr)

    write_conf = write_conf


class ConfigurationFileTest(OvkTestCase):
    write_conf = write_conf

    def test_unknown_keyword_ends_the_run_after_all_options(self):
        conf = self.write_conf("bogus\nmarginals-needed 1\n")
        status = os.path.join(self.home, "status")
        r = self.run_ovk("--status-file", status, "--ovkconf-test")
        self.assertEqual(r.returncode, 2)
        self.assertIn(conf.encode() + b":1: invalid option", r.stderr)
        # The rest of the file and the command line were still read; the
        # checks after parsing were not reached.
        self.assertTrue(os.path.exists(status))
        self.assertNotIn(b"marginals-needed must be", r.stderr)

    def test_bad_lines(self):
        cases = [
            (b"a" * 200 + b"\n", b":1: keyword too long"),
            (b"verbose\x00x\n", b":1: invalid option"),
            (b"comment ok\nbog\x00us\n", b":2: invalid option"),
            (b"comment " + b"x" * 5000 + b"\nbogus", b":2: invalid option"),
            (b"verbose\nbogus", b":2: invalid option"),
        ]
        for text, message in cases:
            with self.subTest(text=text[:20]):
                conf = self.write_conf(text)
                r = self.run_ovk("--check-trustdb")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(conf.encode() + message, r.stderr)
                self.assertEqual(os.listdir(self.home), ["ovk.conf"])

    def test_missing_final_newline_still_reads_the_last_line(self):
        self.write_conf("marginals-needed 1")
        r = self.run_ovk("--ovkconf-test")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"marginals-needed must be greater than 1", r.stderr)

    def test_options_on_the_command_line_reads_that_file(self):
        other = os.path.join(self.home, "other.conf")
        with open(other, "w") as f:
            f.write("marginals-needed 1\n")
        r = self.run_ovk("--options", other, "--ovkconf-test")
        self.assertIn(b"marginals-needed must be greater than 1", r.stderr)
        # The command line after it wins.
        r = self.run_ovk("--options", other, "--marginals-needed", "3", "--ovkconf-test")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_ovk("--options", os.path.join(self.home, "none.conf"), "--ovkconf-test")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"option file `%s': No such file or directory" %
                      os.path.join(self.home, "none.conf").encode(), r.stderr)

    def test_options_and_no_options_skip_the_default_file(self):
        self.write_conf("bogus\n")
        empty = os.path.join(self.home, "empty")
        open(empty, "w").close()
        self.assertEqual(self.run_ovk("--no-options", "--ovkconf-test").returncode, 0)
        self.assertEqual(self.run_ovk("--options", empty, "--ovkconf-test").returncode, 0)

    def test_options_inside_a_file_is_ignored(self):
        other = os.path.join(self.home, "other.conf")
        with open(other, "w") as f:
            f.write("bogus\n")
        self.write_conf("options %s\n" % other)
        self.assertEqual(self.run_ovk("--ovkconf-test").returncode, 0)

    def test_debug_notes_on_the_configuration_file(self):
        r = self.run_ovk("--debug", "0x100", "--ovkconf-test")
        conf = os.path.join(self.home, "ovk.conf").encode()
        self.assertIn(b"NOTE: no default option file `" + conf + b"'", r.stderr)
        self.write_conf("verbose\n")
        r = self.run_ovk("--debug", "0x100", "--ovkconf-test")
        self.assertIn(b"reading options from `" + conf + b"'", r.stderr)

    def test_passphrase_in_a_file_others_can_read(self):
        conf = self.write_conf("passphrase not-a-secret\n", 0o644)
        warning = b"WARNING: unsafe permissions on configuration file `" + conf.encode() + b"'"
        r = self.run_ovk("--ovkconf-test")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(warning, r.stderr)
        self.assertNotIn(b"not-a-secret", r.stderr)
        self.assertNotIn(warning, self.run_ovk("--no-permission-warning", "--ovkconf-test").stderr)
        os.chmod(conf, 0o600)
        self.assertNotIn(warning, self.run_ovk("--ovkconf-test").stderr)
        # Readable options without a passphrase are no concern.
        self.write_conf("verbose\n", 0o644)
        self.assertNotIn(b"unsafe permissions", self.run_ovk("--ovkconf-test").stderr)


class HomeDirectoryTest(OvkTestCase):
    def test_home_that_is_a_file(self):
        path = os.path.join(self.home, "plain")
        open(path, "w").close()
        r = self.run_ovk("--check-trustdb", env={"ORVIKHOME": path})
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"keyblock resource `%s/secring.ovk'" % path.encode(), r.stderr)
        self.assertEqual(sorted(os.listdir(self.home)), ["plain"])

    @unittest.skipIf(os.geteuid() == 0, "root reads every directory")
    def test_unreadable_home(self):
        path = os.path.join(self.home, "locked")
        os.mkdir(path, 0)
        try:
            r = self.run_ovk("--check-trustdb", env={"ORVIKHOME": path})
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(b"keyblock resource `%s/secring.ovk'" % path.encode(), r.stderr)
        finally:
            os.chmod(path, 0o700)
        self.assertEqual(os.listdir(path), [])

    def test_homedir_option(self):
        other = os.path.join(self.home, "other")
        os.mkdir(other, 0o700)
        r = self.run_ovk("--homedir", other, "--check-trustdb")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("pubring.ovk", os.listdir(other))
        self.assertNotIn("pubring.ovk", os.listdir(self.home))

    def test_random_seed_file_in_home(self):
        r = self.run_ovk("--gen-random", "0", "4")
        if b"not available" in r.stderr:
            self.skipTest("--gen-random is not built yet")
        self.assertIn("random_seed", os.listdir(self.home))
        other = os.path.join(self.home, "other")
        os.mkdir(other, 0o700)
        self.run_ovk("--no-random-seed-file", "--gen-random", "0", "4", env={"ORVIKHOME": other})
        self.assertNotIn("random_seed", os.listdir(other))


class PassphraseDescriptorTest(OvkTestCase):
    LINE = b"ABCDEF0123456789ABCDEF0123456789ABCDEF01:6:\n"

    def imported(self):
        return self.LINE in self.run_ovk("--export-ownertrust").stdout

    def test_passphrase_fd_reads_one_line(self):
        # The passphrase is the first line of the descriptor; the owner
        # trust after it is what the command reads.
        r = self.run_ovk("--passphrase-fd", "0", "--import-ownertrust",
                         input=b"secret words\n" + self.LINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.imported())
        self.assertNotIn(b"secret words", r.stdout + r.stderr)

    def test_passphrase_file_is_read_and_leaves_stdin_alone(self):
        path = os.path.join(self.home, "pass")
        with open(path, "wb") as f:
            f.write(b"secret\n")
        r = self.run_ovk("--passphrase-file", path, "--import-ownertrust", input=self.LINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.imported())


if __name__ == "__main__":
    unittest.main()
