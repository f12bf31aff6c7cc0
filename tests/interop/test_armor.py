"""ovk's armor against the peers: each peer dearmors what ovk writes, and
ovk dearmors what each peer armors, for every kind both sides know.

ovk's armor comes from a small test program over the armor filter
(tests/interop/armor_tool.cpp, OVK_ARMOR_TOOL).
"""
import os
import random
import subprocess
import tempfile
import unittest

import peers

TOOL = os.environ.get("OVK_ARMOR_TOOL") or os.path.join(
    peers.SOURCE, "build", "tests", "ovk_armor_tool")
# ovk's kinds and the OpenPGP.js front end's names for them.
KINDS = {0: "message", 1: "public", 2: "signature", 5: "private"}


def payloads():
    rng = random.Random(4880)
    for n in (0, 1, 2, 3, 48, 1000, 100000):
        yield bytes(rng.randrange(256) for _ in range(n))


def ovk(*args, stdin):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, check=True).stdout


class ArmorInteropTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(TOOL):
            self.skipTest("the armor test program is not built (%s)" % TOOL)
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name, data=None):
        p = os.path.join(self.tmp.name, name)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def test_sq_dearmors_ovk_armor(self):
        peers.require(self, "sq")
        for kind in KINDS:
            for data in payloads():
                with self.subTest(kind=kind, size=len(data)):
                    text = ovk(str(kind), stdin=data)
                    self.assertEqual(peers.sq("dearmor", stdin=text).stdout, data)

    def test_openpgpjs_dearmors_ovk_armor(self):
        peers.require(self, "openpgpjs")
        for kind in KINDS:
            for data in payloads():
                with self.subTest(kind=kind, size=len(data)):
                    src = self.path("in.asc", ovk(str(kind), stdin=data))
                    out = self.path("out.bin")
                    peers.openpgpjs("dearmor", "--in", src, "--out", out)
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), data)

    def test_ovk_dearmors_sq_armor(self):
        peers.require(self, "sq")
        for data in payloads():
            if not data:
                continue  # sq armors no data as nothing at all
            with self.subTest(size=len(data)):
                text = peers.sq("armor", stdin=data).stdout
                self.assertEqual(ovk("--dearmor", stdin=text), data)

    def test_ovk_dearmors_openpgpjs_armor(self):
        peers.require(self, "openpgpjs")
        for name in KINDS.values():
            for data in payloads():
                with self.subTest(kind=name, size=len(data)):
                    src = self.path("in.bin", data)
                    out = self.path("out.asc")
                    peers.openpgpjs("armor", "--type", name, "--in", src, "--out", out)
                    with open(out, "rb") as f:
                        self.assertEqual(ovk("--dearmor", stdin=f.read()), data)


if __name__ == "__main__":
    unittest.main()
