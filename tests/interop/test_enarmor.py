"""`ovk --enarmor` against the peers: sq dearmors the ARMORED FILE that
ovk writes back to the original bytes, and ovk dearmors what sq armors."""
import os
import random
import subprocess
import tempfile
import unittest

import peers

OVK = os.environ.get("OVK_BIN") or os.path.join(peers.SOURCE, "build", "ovk")


class EnarmorInteropTest(unittest.TestCase):
    def setUp(self):
        peers.require(self, "sq")
        if not os.path.exists(OVK):
            self.skipTest("ovk is not built (%s)" % OVK)
        self.tmp = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, ORVIKHOME=self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def ovk(self, *args, stdin):
        return subprocess.run([OVK, *args], input=stdin, capture_output=True, check=True,
                              env=self.env).stdout

    def test_sq_reads_ours_and_we_read_sq(self):
        rng = random.Random(4107)
        for n in (0, 1, 2, 3, 1000, 100000):
            data = rng.randbytes(n)
            with self.subTest(size=n):
                armored = self.ovk("--enarmor", stdin=data)
                self.assertEqual(peers.sq("dearmor", stdin=armored).stdout, data)
                if n:  # sq armors nothing into nothing
                    theirs = peers.sq("armor", stdin=data).stdout
                    self.assertEqual(self.ovk("--dearmor", stdin=theirs), data)


if __name__ == "__main__":
    unittest.main()
