"""The utility commands over the real binary: digests against independent
tools, armor round trips, random bytes, primes, the configuration report,
the version text and the output-file rules."""
import base64
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess
import threading
import unittest

from ovktest import OVK, OvkTestCase

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")

# The whole digest set in the order ovk prints it: (name, id, label).
DIGESTS = [("MD5", 1, "   MD5"), ("SHA1", 2, "  SHA1"), ("RIPEMD160", 3, "RMD160"),
           ("SHA224", 11, "SHA224"), ("SHA256", 8, "SHA256"), ("SHA384", 9, "SHA384"),
           ("SHA512", 10, "SHA512")]
SUMS = {"MD5": "md5sum", "SHA1": "sha1sum", "SHA256": "sha256sum"}
SIZES = [0, 1, 1023, 1024, 1025, 3 * 1024 * 1024 + 7]


def reference_digest(name, path):
    """The digest of the file by an independent tool: the coreutils sum
    programs, else `openssl dgst`, else Python's hashlib."""
    tool = SUMS.get(name)
    if tool and shutil.which(tool):
        out = subprocess.run([tool, path], capture_output=True, check=True).stdout
        return out.split()[0].decode().upper()
    r = subprocess.run(["openssl", "dgst", "-" + name.lower(), "-r", path],
                       capture_output=True)
    if r.returncode == 0:
        return r.stdout.split()[0].decode().upper()
    with open(path, "rb") as f:
        return hashlib.new(name.lower(), f.read()).hexdigest().upper()


def golden(name):
    with open(os.path.join(GOLDEN, name), "rb") as f:
        return f.read()


def is_prime(n):
    """OpenSSL's primality test of n."""
    r = subprocess.run(["openssl", "prime", "-hex", "%X" % n], capture_output=True, check=True)
    return r.stdout.rstrip().endswith(b"is prime")


class UtilityCase(OvkTestCase):
    def path(self, name):
        return os.path.join(self.home, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def ovk_in_home(self, *args, input=None):
        """Runs ovk with the home as the working directory, so that
        relative names stay inside it."""
        e = dict(os.environ, ORVIKHOME=self.home)
        return subprocess.run([OVK, *args], input=input, capture_output=True, env=e,
                              cwd=self.home, timeout=120)


class PrintMdTest(UtilityCase):
    def test_every_digest_equals_independent_tools(self):
        rnd = random.Random(4105)
        for size in SIZES:
            path = self.write("f%d" % size, rnd.randbytes(size))
            expected = {name: reference_digest(name, path) for name, _, _ in DIGESTS}
            with self.subTest(size=size, layout="colons"):
                r = self.run_ovk("--with-colons", "--print-md", "*", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                want = "".join("%s:%d:%s:\n" % (path, algo, expected[name])
                               for name, algo, _ in DIGESTS)
                self.assertEqual(r.stdout.decode(), want)
            with self.subTest(size=size, layout="human"):
                r = self.run_ovk("--print-md", "*", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                # Seven labelled records; digits joined across breaks.
                records = re.split(r"\n(?=\S)", r.stdout.decode().rstrip("\n"))
                self.assertEqual(len(records), 7, r.stdout)
                for record, (name, _, label) in zip(records, DIGESTS):
                    prefix = "%s: %s = " % (path, label)
                    self.assertTrue(record.startswith(prefix), record)
                    digits = re.sub(r"\s", "", record[len(prefix):])
                    self.assertEqual(digits, expected[name], name)
            with self.subTest(size=size, input="stdin"):
                data = self.read("f%d" % size)
                for name, algo, _ in DIGESTS:
                    r = self.run_ovk("--with-colons", "--print-md", name.lower(), input=data)
                    self.assertEqual(r.stdout.decode(), ":%d:%s:\n" % (algo, expected[name]))
                    r = self.run_ovk("--print-md", name, input=data)
                    self.assertEqual(re.sub(r"\s", "", r.stdout.decode()), expected[name])

    def test_print_mds_and_several_files(self):
        a = self.write("a", b"abc")
        b = self.write("b", b"")
        r = self.run_ovk("--with-colons", "--print-mds", a, b)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual([l.split(":")[:2] for l in lines],
                         [[p, str(algo)] for p in (a, b) for _, algo, _ in DIGESTS])

    def test_layouts(self):
        self.write("abc", b"abc")
        self.write("we:ird %name", b"abc")
        r = self.ovk_in_home("--print-md", "sha1", "abc")
        # Ten groups of four digits, a second blank after the fifth, no label.
        self.assertEqual(r.stdout, b"abc: A999 3E36 4706 816A BA3E  2571 7850 C26C 9CD0 D89D\n")
        r = self.ovk_in_home("--print-md", "*", "abc")
        self.assertEqual(r.stdout, golden("print-md-all-abc.txt"))
        r = self.ovk_in_home("--with-colons", "--print-md", "md5", "we:ird %name")
        self.assertEqual(r.stdout, b"we%3Aird%20%25name:1:900150983CD24FB0D6963F7D28E17F72:\n")

    def test_errors(self):
        f = self.write("f", b"abc")
        cases = [
            (["--print-md"], b"", b"usage: ovk [options] --print-md algo [files]\n"),
            (["--print-md", "nosuch", f], b"", b"ovk: invalid hash algorithm `nosuch'\n"),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                r = self.run_ovk(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, out, err))
        # A missing file is reported and the next one still printed.
        missing = self.path("missing")
        r = self.run_ovk("--with-colons", "--print-md", "sha1", missing, f)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), "ovk: %s: No such file or directory\n" % missing)
        self.assertEqual(r.stdout.decode(), "%s:2:A9993E364706816ABA3E25717850C26C9CD0D89D:\n" % f)
        r = self.run_ovk("--print-md", "sha1", self.home)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), "ovk: %s: Is a directory\n" % self.home)


class ArmorTest(UtilityCase):
    def test_round_trips(self):
        rnd = random.Random(4107)
        for size in (0, 1, 2, 3, 1000, 100000):
            with self.subTest(size=size):
                data = rnd.randbytes(size)
                f = self.write("d%d" % size, data)
                r = self.run_ovk("--enarmor", f)
                self.assertEqual(r.returncode, 0, r.stderr)
                armored = self.read("d%d.asc" % size)
                lines = armored.split(b"\n")
                self.assertEqual(lines[0], b"-----BEGIN PGP ARMORED FILE-----")
                self.assertIn(b'Comment: Use "ovk --dearmor" for unpacking', lines)
                self.assertIn(b"-----END PGP ARMORED FILE-----", lines)
                r = self.run_ovk("--dearmor", f + ".asc")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read("d%d.asc.ovk" % size), data)
        # Standard input to standard output.
        r = self.run_ovk("--enarmor", input=b"piped")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"-----BEGIN PGP ARMORED FILE-----\n"))
        back = self.run_ovk("--dearmor", input=r.stdout)
        self.assertEqual((back.returncode, back.stdout), (0, b"piped"))

    def test_errors_and_existing_output(self):
        missing = self.path("missing")
        r = self.run_ovk("--enarmor", missing)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(),
                         "ovk: can't open `%s': No such file or directory\n"
                         "ovk: enarmoring failed: file open error\n" % missing)
        r = self.run_ovk("--dearmor", "a", "b")
        self.assertEqual((r.returncode, r.stderr), (2, b"usage: ovk [options] --dearmor [file]\n"))
        f = self.write("f", b"data")
        self.write("f.asc", b"keep")
        r = self.run_ovk("--batch", "--enarmor", f)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, b"ovk: enarmoring failed: file exists\n")
        self.assertEqual(self.read("f.asc"), b"keep")
        r = self.run_ovk("--yes", "--enarmor", f)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.read("f.asc").startswith(b"-----BEGIN PGP ARMORED FILE-----"))

    def corrupt_armor(self):
        r = self.run_ovk("--enarmor", input=b"x" * 3000)
        body = bytearray(r.stdout)
        crc = body.rindex(b"\n=") + 2
        body[crc] = ord("A") if body[crc] != ord("A") else ord("B")
        return self.write("bad.asc", bytes(body))

    def test_cancelled_output_removes_only_what_this_run_created(self):
        bad = self.corrupt_armor()
        r = self.run_ovk("--dearmor", bad)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertFalse(os.path.exists(bad + ".ovk"), "a new output is removed")
        self.write("bad.asc.ovk", b"old")
        r = self.run_ovk("--yes", "--dearmor", bad)
        self.assertEqual(r.returncode, 2)
        self.assertTrue(os.path.exists(bad + ".ovk"), "an overwritten file stays")
        # A FIFO given as the output stays too.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        def drain():
            with open(fifo, "rb") as f:
                f.read()
        reader = threading.Thread(target=drain)
        reader.start()
        r = self.run_ovk("--yes", "--output", fifo, "--dearmor", bad)
        reader.join(30)
        self.assertEqual(r.returncode, 2)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_output_names(self):
        self.write("a.txt", b"a")
        self.write("x.tar.gz", b"x")
        r = self.ovk_in_home("--enarmor", "a.txt")
        self.assertTrue(os.path.exists(self.path("a.txt.asc")), r.stderr)
        r = self.ovk_in_home("--mangle-dos-filenames", "--enarmor", "x.tar.gz")
        self.assertTrue(os.path.exists(self.path("x.tar.asc")), r.stderr)
        r = self.ovk_in_home("-o", "chosen", "--enarmor", "a.txt")
        self.assertTrue(os.path.exists(self.path("chosen")), r.stderr)
        # "nul" and --dry-run write into /dev/null and create nothing.
        for args in (["--output", "nul"], ["--dry-run"]):
            with self.subTest(args=args):
                before = sorted(os.listdir(self.home))
                r = self.ovk_in_home(*args, "--enarmor", "x.tar.gz")
                self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
                self.assertEqual(sorted(os.listdir(self.home)), before)
        r = self.ovk_in_home("--output", "-", "--verbose", "--enarmor", "a.txt")
        self.assertTrue(r.stdout.startswith(b"-----BEGIN PGP ARMORED FILE-----"))
        r = self.ovk_in_home("--verbose", "--yes", "--enarmor", "a.txt")
        self.assertEqual(r.stderr, b"ovk: writing to `a.txt.asc'\n")


class GenRandomTest(UtilityCase):
    def test_counts_and_levels(self):
        for level in ("0", "1", "2"):
            for count in (1, 2, 98, 99, 100, 250):
                with self.subTest(level=level, count=count):
                    r = self.run_ovk("--gen-random", level, str(count))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(len(r.stdout), count)
        two = [self.run_ovk("--gen-random", "1", "32").stdout for _ in range(2)]
        self.assertNotEqual(two[0], two[1])

    def test_armored(self):
        r = self.run_ovk("--armor", "--gen-random", "1", "100")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        # 99 bytes in 132 characters, then the last byte with "==", then LF.
        self.assertEqual(len(out), 132 + 4 + 1)
        self.assertTrue(out.endswith(b"==\n"))
        self.assertEqual(len(base64.b64decode(out[:132])), 99)
        self.assertEqual(len(base64.b64decode(out[132:136])), 1)
        # Only the last chunk has padding: "==" for one byte left over, "="
        # for two.
        for count, pad in ((1, b"=="), (2, b"="), (98, b"="), (99, b""), (200, b"=")):
            with self.subTest(count=count):
                r = self.run_ovk("--armor", "--gen-random", "0", str(count))
                text = r.stdout
                self.assertTrue(text.endswith(b"\n") and b"\n" not in text[:-1], text)
                self.assertEqual(len(text[:-1]) - len(text[:-1].rstrip(b"=")), len(pad))
                self.assertEqual(len(base64.b64decode(text[:-1])), count)

    def test_without_count_never_ends(self):
        e = dict(os.environ, ORVIKHOME=self.home)
        p = subprocess.Popen([OVK, "--gen-random", "0"], stdout=subprocess.PIPE, env=e)
        data = p.stdout.read(100000)
        p.kill()
        p.wait()
        p.stdout.close()
        self.assertEqual(len(data), 100000)

    def test_usage_errors(self):
        for args in ([], ["3"], ["1", "-5"], ["x"], ["1", "2", "3"]):
            with self.subTest(args=args):
                r = self.run_ovk("--gen-random", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (2, b"", b"usage: ovk [options] --gen-random 0|1|2 [count]\n"))


class GenPrimeTest(UtilityCase):
    def numbers(self, *args):
        r = self.run_ovk("--gen-prime", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [int(line, 16) for line in r.stdout.decode().split()]

    def test_output_is_prime(self):
        for bits in (64, 256):
            [p] = self.numbers("1", str(bits))
            self.assertEqual(p.bit_length(), bits)
            self.assertTrue(is_prime(p), hex(p))
        [p] = self.numbers("2", "256", "64")
        self.assertTrue(is_prime(p))
        p, q = self.numbers("3", "256", "64")
        self.assertTrue(is_prime(p) and is_prime(q))
        self.assertEqual((p - 1) % q, 0)
        self.assertEqual(q.bit_length(), 64)
        p, g = self.numbers("4", "256", "64")
        self.assertTrue(is_prime(p))
        self.assertTrue(1 < g < p)
        self.assertFalse(is_prime(p * q))  # the checker does say no

    def test_usage_errors(self):
        for args in ([], ["1"], ["1", "64", "32"], ["2", "128"], ["5", "64"], ["1", "8"],
                     ["2", "128", "128"], ["x", "64"]):
            with self.subTest(args=args):
                r = self.run_ovk("--gen-prime", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (2, b"", b"usage: ovk [options] --gen-prime mode bits [qbits] \n"))


class ConfigReportTest(UtilityCase):
    def test_list_config(self):
        r = self.run_ovk("--with-colons", "--list-config")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, golden("list-config.txt"), b""))
        r = self.run_ovk("--with-colons", "--list-config", "Version digest", "hashname",
                         "ccid-reader-id")
        self.assertEqual(r.stdout, b"cfg:version:0.1.0\ncfg:digest:1;2;3;8;9;10;11\n"
                                   b"cfg:digestname:MD5;SHA1;RIPEMD160;SHA256;SHA384;SHA512;SHA224\n")
        r = self.run_ovk("--list-config", "version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        r = self.run_ovk("--with-colons", "--list-config", "foo", "version")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (2, b"cfg:version:0.1.0\n", b"ovk: unknown configuration item `foo'\n"))

    def test_ovkconf_list(self):
        want = golden("ovkconf-list.txt").replace(b"@HOME@", self.home.encode())
        r = self.run_ovk("--ovkconf-list")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, want, b""))

    def test_version(self):
        want = golden("version.txt").replace(b"@HOME@", self.home.encode())
        r = self.run_ovk("--version")
        self.assertEqual((r.returncode, r.stdout), (0, want), r.stderr)

    def test_help_texts(self):
        # The option table's lines are the start-up's; the texts around
        # them are these.
        r = self.run_ovk("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        version = golden("version.txt").replace(b"@HOME@", self.home.encode())
        self.assertTrue(r.stdout.startswith(version + b"\nSyntax: ovk [options] [files]\n"
                                            b"sign, check, encrypt or decrypt\n"
                                            b"default operation depends on the input data\n"),
                        r.stdout)
        self.assertTrue(r.stdout.endswith(b"\nPlease report bugs to <bugs@orvik.org>.\n"))


if __name__ == "__main__":
    unittest.main()
