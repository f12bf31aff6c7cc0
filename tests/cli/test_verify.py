"""Signature verification and the verify, verify-files, decrypt-files and
pipemode commands over the real binary, with the peers' messages and keys
(tests/data/interop/, tests/data/verify/) placed in the key ring."""
import os
import shutil
import time
import unittest

from ovktest import OvkTestCase, packets

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "interop")
VERIFY = os.path.join(DATA, "..", "verify")
CERTS = ["js-alice.cert", "js-bob.cert", "sq-carol.cert"]


def read(*parts):
    with open(os.path.join(*parts), "rb") as f:
        return f.read()


def new_packet(tag, body):
    """A new-format packet with a five-octet length."""
    return bytes([0xC0 | tag, 0xFF]) + len(body).to_bytes(4, "big") + body


def status_lines(out, keyword):
    return [l for l in out.decode(errors="replace").splitlines()
            if l.startswith("[ORVIK:] " + keyword + " ") or l == "[ORVIK:] " + keyword]


class VerifyTestCase(OvkTestCase):
    certs = CERTS

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.home, "pubring.ovk"), "wb") as ring:
            for name in self.certs:
                ring.write(read(DATA, name))

    def verify(self, *args, input=None):
        return self.run_ovk("--status-fd", "1", "--verify", *args, input=input)

    def scratch(self, name, data):
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


class GoodAndBadTest(VerifyTestCase):
    def test_the_peers_signatures_are_good(self):
        # (message, data file of a detached signature, signing key ID)
        rows = [
            ("js-signed.pgp", None, "1535894107575039"),
            ("js-signed-text.pgp", None, "1535894107575039"),
            ("js-signed-zip.pgp", None, "1535894107575039"),
            ("js-signed-zlib.pgp", None, "1535894107575039"),
            ("js-signed-partial.pgp", None, "1535894107575039"),
            ("js-clearsigned.asc", None, "1535894107575039"),
            ("js-detached.sig", "plain.txt", None),
            ("sq-signed.pgp", None, "DF2A257C9B54884A"),
            ("sq-signed-large.pgp", None, "DF2A257C9B54884A"),
            ("sq-clearsigned.asc", None, "DF2A257C9B54884A"),
            ("sq-detached.asc", "plain.txt", "DF2A257C9B54884A"),
        ]
        for name, data, keyid in rows:
            with self.subTest(message=name):
                args = [os.path.join(DATA, name)] + ([os.path.join(DATA, data)] if data else [])
                r = self.verify(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                good = status_lines(r.stdout, "GOODSIG")
                self.assertEqual(len(good), 1, r.stdout)
                if keyid:
                    self.assertTrue(good[0].startswith("[ORVIK:] GOODSIG " + keyid + " "), good)
                self.assertEqual(len(status_lines(r.stdout, "VALIDSIG")), 1, r.stdout)
                self.assertIn(b"Good signature from", r.stderr)

    def test_clear_text_ending_in_empty_or_blank_lines_is_good(self):
        for name in ("empty-last-line", "blank-last-line", "two-empty-lines", "crlf-trailing"):
            with self.subTest(text=name):
                r = self.verify(os.path.join(VERIFY, name + ".asc"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(status_lines(r.stdout, "GOODSIG")), 1, r.stdout)

    def test_validsig_names_the_signing_subkey_then_the_primary_key(self):
        r = self.verify(os.path.join(DATA, "sq-signed.pgp"))
        fields = status_lines(r.stdout, "VALIDSIG")[0].split()
        self.assertEqual(fields[2], "CCD4711DAAD6577C0B0520FEDF2A257C9B54884A")
        self.assertEqual(fields[-1], "5966E58B87510E82A2C1DEF33EDAB2FF64016B65")
        r = self.verify(os.path.join(DATA, "js-signed.pgp"))
        fields = status_lines(r.stdout, "VALIDSIG")[0].split()
        self.assertEqual(fields[2], fields[-1])

    def test_modified_messages_are_bad(self):
        signed = read(DATA, "js-signed.pgp")
        at = signed.index(b"Dear peer")
        clear = read(DATA, "sq-clearsigned.asc").replace(b"Dear peer", b"Dear Peer")
        rows = [
            ("inline", [self.scratch("m.pgp", signed[:at] + b"D" + signed[at + 1:].replace(b"e", b"a", 1))]),
            ("clear-signed", [self.scratch("c.asc", clear)]),
            ("detached", [os.path.join(DATA, "sq-detached.asc"),
                          self.scratch("d.txt", read(DATA, "plain.txt") + b"!")]),
        ]
        for what, args in rows:
            with self.subTest(what=what):
                r = self.verify(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(len(status_lines(r.stdout, "BADSIG")), 1, r.stdout)
                self.assertEqual(status_lines(r.stdout, "GOODSIG"), [])
                self.assertIn(b"BAD signature from", r.stderr)

    def test_a_detached_signature_named_second_gives_the_hint(self):
        r = self.verify(os.path.join(DATA, "plain.txt"), os.path.join(DATA, "sq-detached.asc"))
        self.assertIn(b"should be the first file given on the command line", r.stderr)
        self.assertEqual(status_lines(r.stdout, "GOODSIG"), [])


class KeyStateTest(VerifyTestCase):
    certs = []

    def use_ring(self, *names):
        with open(os.path.join(self.home, "pubring.ovk"), "wb") as ring:
            for folder, name in names:
                ring.write(read(folder, name))

    def test_a_missing_key_gives_errsig_and_no_pubkey(self):
        self.use_ring((DATA, "js-alice.cert"))
        r = self.verify(os.path.join(DATA, "sq-signed.pgp"))
        self.assertEqual(r.returncode, 2, r.stderr)
        err = status_lines(r.stdout, "ERRSIG")
        self.assertEqual(len(err), 1, r.stdout)
        self.assertEqual(err[0].split()[2], "DF2A257C9B54884A")
        self.assertEqual(err[0].split()[-1], "9")
        self.assertEqual(status_lines(r.stdout, "NO_PUBKEY"), ["[ORVIK:] NO_PUBKEY DF2A257C9B54884A"])
        self.assertIn(b"Can't check signature: public key not found", r.stderr)

    def test_revoked_and_expired_keys(self):
        rows = [
            ((VERIFY, "carol-revoked.cert"), os.path.join(DATA, "sq-signed.pgp"), "REVKEYSIG"),
            ((VERIFY, "old.cert"), os.path.join(VERIFY, "old-signed.pgp"), "EXPKEYSIG"),
        ]
        for ring, message, status in rows:
            with self.subTest(status=status):
                self.use_ring(ring)
                r = self.verify(message)
                self.assertEqual(len(status_lines(r.stdout, status)), 1, r.stdout)
                self.assertEqual(status_lines(r.stdout, "GOODSIG"), [])
                self.assertEqual(len(status_lines(r.stdout, "VALIDSIG")), 1, r.stdout)

    def test_an_expired_signature_gives_expsig(self):
        # ovk signs with a one-second lifetime; once it has passed, the
        # signature still verifies but is reported expired.
        r = self.run_ovk("--batch", "--import", os.path.join(DATA, "sq-carol.key"))
        self.assertEqual(r.returncode, 0, r.stderr)
        signed = os.path.join(self.home, "signed.pgp")
        r = self.run_ovk("--batch", "--default-sig-expire", "seconds=1", "-u", "Carol",
                         "-o", signed, "--sign", input=b"short-lived\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(2.2)
        r = self.verify(signed)
        self.assertEqual(len(status_lines(r.stdout, "EXPSIG")), 1, r.stdout)
        self.assertEqual(status_lines(r.stdout, "GOODSIG"), [])
        self.assertEqual(len(status_lines(r.stdout, "VALIDSIG")), 1, r.stdout)
        self.assertIn(b"Signature expired", r.stderr)

    def test_an_eddsa_signature_is_an_unusable_algorithm_not_a_crash(self):
        self.use_ring((VERIFY, "ed.cert"), (DATA, "sq-carol.cert"))
        r = self.verify(os.path.join(VERIFY, "ed-signed.pgp"))
        self.assertEqual(r.returncode, 2, r.stderr)
        err = status_lines(r.stdout, "ERRSIG")
        self.assertEqual(len(err), 1, r.stdout)
        self.assertEqual(err[0].split()[3], "22")  # EdDSA
        self.assertEqual(err[0].split()[-1], "4")  # unknown public-key algorithm
        self.assertIn(b"Can't check signature: unknown pubkey algorithm", r.stderr)

    def test_control_bytes_of_a_user_id_are_escaped(self):
        self.use_ring((VERIFY, "eve.cert"))
        r = self.verify(os.path.join(VERIFY, "eve-signed.pgp"))
        lines = r.stdout.decode(errors="replace").splitlines()
        good = [l for l in lines if l.startswith("[ORVIK:] GOODSIG")]
        self.assertEqual(len(good), 1, r.stdout)
        self.assertIn("Eve%0A[ORVIK:] GOODSIG 0000000000000000 Alice%0Dx%1B[1m", good[0])
        self.assertFalse(any(l.startswith("[ORVIK:] GOODSIG 0000000000000000") for l in lines))
        log = [l for l in r.stderr.splitlines() if b"Good signature from" in l]
        self.assertEqual(len(log), 1, r.stderr)
        self.assertNotIn(b"\x1b", r.stderr)
        self.assertNotIn(b"\r", r.stderr)


class AmbiguousAndBrokenTest(VerifyTestCase):
    def test_more_signatures_than_one_pass_packets_are_refused(self):
        p = packets(read(DATA, "js-signed.pgp"))
        self.assertEqual([h[0] & 0x3F for h, _ in p], [4, 11, 2])
        sig = p[2][0] + p[2][1]
        r = self.verify(self.scratch("a.pgp", read(DATA, "js-signed.pgp") + sig))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"number of one-pass packets does not match", r.stderr)
        self.assertIn(b"can't handle this ambiguous signature data", r.stderr)
        self.assertEqual(status_lines(r.stdout, "GOODSIG"), [])

    def test_signatures_with_impossible_values_never_crash(self):
        p = packets(read(DATA, "sq-signed.pgp"))
        sig_index = max(i for i, (h, _) in enumerate(p) if (h[0] & 0x3F if h[0] & 0x40 else (h[0] >> 2) & 0xF) == 2)
        body = p[sig_index][1]
        hashed = int.from_bytes(body[4:6], "big")
        unhashed_at = 6 + hashed
        unhashed = int.from_bytes(body[unhashed_at:unhashed_at + 2], "big")
        mpi_at = unhashed_at + 2 + unhashed + 2
        variants = {
            "version 9": body[:0] + b"\x09" + body[1:],
            "class 0x99": body[:1] + b"\x99" + body[2:],
            "public-key algorithm 255": body[:2] + b"\xff" + body[3:],
            "digest algorithm 255": body[:3] + b"\xff" + body[4:],
            "hashed area longer than the packet": body[:4] + b"\xff\xff" + body[6:],
            "unhashed area longer than the packet":
                body[:unhashed_at] + b"\xff\xff" + body[unhashed_at + 2:],
            "MPI of 65535 bits": body[:mpi_at] + b"\xff\xff" + body[mpi_at + 2:],
            "MPI of 0 bits": body[:mpi_at] + b"\x00\x00",
            "no MPI": body[:mpi_at],
            "cut in the hashed area": body[:8],
            "empty": b"",
        }
        for what, bad in variants.items():
            with self.subTest(variant=what):
                msg = b"".join(h + b for h, b in p[:sig_index]) + new_packet(2, bad)
                r = self.verify(self.scratch("bad.pgp", msg))
                self.assertIn(r.returncode, (1, 2), r.stderr)
                self.assertNotIn(b"fatal", r.stderr)
                self.assertNotIn(b"bug", r.stderr)
                self.assertEqual(status_lines(r.stdout, "GOODSIG"), [])


class ManyFilesTest(VerifyTestCase):
    def test_verify_files_reports_a_missing_file_and_goes_on(self):
        names = [os.path.join(DATA, "js-signed.pgp"), os.path.join(self.home, "missing.pgp"),
                 os.path.join(DATA, "sq-signed.pgp")]
        for how, args, stdin in (("arguments", names, None),
                                 ("standard input", [], "".join(n + "\n" for n in names).encode())):
            with self.subTest(names=how):
                r = self.run_ovk("--status-fd", "1", "--verify-files", *args, input=stdin)
                out = r.stdout.decode().splitlines()
                files = [l for l in out if l.split()[1].startswith("FILE_")]
                self.assertEqual(files, [
                    "[ORVIK:] FILE_START 1 " + names[0], "[ORVIK:] FILE_DONE",
                    "[ORVIK:] FILE_START 1 " + names[1], "[ORVIK:] FILE_ERROR 1 " + names[1],
                    "[ORVIK:] FILE_DONE",
                    "[ORVIK:] FILE_START 1 " + names[2], "[ORVIK:] FILE_DONE"])
                self.assertEqual(len(status_lines(r.stdout, "GOODSIG")), 2, r.stdout)
                self.assertIn(b"can't open `" + names[1].encode() + b"'", r.stderr)

    def test_a_name_line_without_line_feed_ends_verify_files(self):
        r = self.run_ovk("--status-fd", "1", "--verify-files",
                         input=(os.path.join(DATA, "js-signed.pgp") + "\nunterminated").encode())
        self.assertIn(b"input line 2 too long or missing LF", r.stderr)
        self.assertEqual(len(status_lines(r.stdout, "GOODSIG")), 1, r.stdout)

    def decrypt_files(self, answers, *names):
        work = os.path.join(self.home, "work")
        os.makedirs(work, exist_ok=True)
        for name, source in names:
            if source:
                shutil.copy(os.path.join(DATA, source), os.path.join(work, name))
        cwd = os.getcwd()
        os.chdir(work)
        try:
            r = self.run_ovk("--status-fd", "1", "--command-fd", "0", "--decrypt-files",
                             *[n for n, _ in names], input=answers)
        finally:
            os.chdir(cwd)
        return r, work

    def test_decrypt_files_skips_what_it_cannot_open_and_asks_once(self):
        r, work = self.decrypt_files(b"interop-pass\n", ("a.pgp", "js-sym-aes128.pgp"),
                                     ("missing.pgp", None), ("b.pgp", "js-sym-aes256.pgp"),
                                     ("noext", "sq-sym.pgp"))
        out = r.stdout.decode().splitlines()
        self.assertEqual(len(status_lines(r.stdout, "GET_HIDDEN")), 1, r.stdout)
        self.assertEqual([l for l in out if "FILE_" in l], [
            "[ORVIK:] FILE_START 3 a.pgp", "[ORVIK:] FILE_DONE",
            "[ORVIK:] FILE_START 3 missing.pgp", "[ORVIK:] FILE_DONE",
            "[ORVIK:] FILE_START 3 b.pgp", "[ORVIK:] FILE_DONE",
            "[ORVIK:] FILE_START 3 noext", "[ORVIK:] FILE_DONE"])
        self.assertIn(b"can't open `missing.pgp'", r.stderr)
        self.assertIn(b"noext: unknown suffix", r.stderr)
        plain = read(DATA, "plain.txt")
        self.assertEqual(read(work, "a"), plain)
        self.assertEqual(read(work, "b"), plain)
        self.assertEqual(len(status_lines(r.stdout, "DECRYPTION_OKAY")), 2, r.stdout)

    def test_a_passphrase_that_failed_is_not_offered_to_the_next_file(self):
        r, work = self.decrypt_files(b"wrong-pass\ninterop-pass\n", ("a.pgp", "js-sym-aes128.pgp"),
                                     ("b.pgp", "js-sym-aes256.pgp"))
        self.assertEqual(len(status_lines(r.stdout, "GET_HIDDEN")), 2, r.stdout)
        self.assertFalse(os.path.exists(os.path.join(work, "a")))
        self.assertEqual(read(work, "b"), read(DATA, "plain.txt"))

    def test_decrypt_writes_to_standard_output_and_a_missing_file_is_an_error(self):
        cwd = os.getcwd()
        os.chdir(self.home)
        try:
            r = self.run_ovk("--command-fd", "0", "--decrypt", os.path.join(DATA, "js-sym-aes128.pgp"),
                             input=b"interop-pass\n")
            missing = self.run_ovk("--decrypt", "missing.pgp")
        finally:
            os.chdir(cwd)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, read(DATA, "plain.txt"))
        self.assertFalse(os.path.exists(os.path.join(self.home, "js-sym-aes128")))
        self.assertEqual(missing.returncode, 2)
        self.assertIn(b"can't open `missing.pgp'", missing.stderr)
        self.assertIn(b"decrypt_message failed: file open error", missing.stderr)

    def test_output_does_not_work_with_decrypt_files(self):
        r = self.run_ovk("--output", "x", "--decrypt-files", os.path.join(DATA, "sq-sym.pgp"))
        self.assertIn(b"--output doesn't work for this command", r.stderr)
        self.assertEqual(r.returncode, 2)


class PipeModeTest(VerifyTestCase):
    def stream(self, signature, text):
        return b"@<@B" + signature.replace(b"@", b"@@") + b"@t" + text + b"@.@>"

    def pipemode(self, data):
        return self.run_ovk("--status-fd", "1", "--pipemode", input=data)

    def test_a_detached_signature_over_the_framed_text(self):
        sig = read(DATA, "js-detached.sig")
        text = read(DATA, "plain.txt")
        armored = read(DATA, "sq-detached.asc")
        for what, data in (("binary", self.stream(sig, text)),
                           ("armored, twice", self.stream(armored, text) * 2)):
            with self.subTest(signature=what):
                r = self.pipemode(data)
                good = status_lines(r.stdout, "GOODSIG")
                self.assertEqual(len(good), 2 if "twice" in what else 1, r.stdout + r.stderr)
                self.assertEqual(status_lines(r.stdout, "BADSIG"), [])
        r = self.pipemode(self.stream(sig, text[:-1] + b"?"))
        self.assertEqual(len(status_lines(r.stdout, "BADSIG")), 1, r.stdout)

    def test_packets_before_a_stream_are_a_message_of_their_own(self):
        # A key packet outside "@<" ... "@>" left a pending tree that the
        # stream's begin marker ran into.
        head, body = packets(read(DATA, "js-alice.cert"))[0]
        self.assertNotIn(b"@", head + body)
        sig = read(DATA, "js-detached.sig")
        r = self.pipemode(head + body + self.stream(sig, read(DATA, "plain.txt")))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"pipemode begin", r.stderr)
        self.assertEqual(len(status_lines(r.stdout, "GOODSIG")), 1, r.stdout + r.stderr)

    def test_framing_errors_end_pipe_mode(self):
        rows = [
            (b"", None),
            (b"@<@<", b"nested begin of stream"),
            (b"x@x", b"invalid escape sequence 0x78 in stream"),
            (b"@<@B", b"EOF encountered at wrong state"),
            (b"@<@C@t", b"invalid operation for this state"),
            (b"@<@t", b"invalid state for @t"),
            (b"@.", b"invalid state for @."),
            (b"@>", b"invalid state for @>"),
            (b"@<@B@t@@", b"@@ not allowed in current state"),
        ]
        for data, message in rows:
            with self.subTest(input=data):
                r = self.pipemode(data)
                begins = status_lines(r.stdout, "BEGIN_STREAM")
                self.assertEqual(len(begins), len(status_lines(r.stdout, "END_STREAM")))
                self.assertGreaterEqual(len(begins), 1)
                if message:
                    self.assertIn(message, r.stderr)
                    self.assertEqual(r.returncode, 2, r.stderr)
                else:
                    self.assertEqual(len(begins), 1)
                self.assertNotIn(b"fatal", r.stderr)

    def test_an_ordinary_message_of_indeterminate_length_keeps_its_meaning(self):
        # An old-format literal packet of indeterminate length outside pipe
        # mode runs to the end of the data: its body is not read as blocks.
        ops, lit, _ = packets(read(DATA, "js-signed.pgp"))
        msg = ops[0] + ops[1] + bytes([0xAF]) + lit[1]
        r = self.run_ovk("--list-packets", input=msg)
        self.assertIn(b"raw data: unknown length", r.stdout + r.stderr)
        self.assertNotIn(b"invalid packet", r.stderr)


if __name__ == "__main__":
    unittest.main()
