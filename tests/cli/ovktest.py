"""Shared harness of the end-to-end tests: runs the real binary in a fresh
home directory."""
import os
import subprocess
import tempfile
import unittest

OVK = os.environ.get("OVK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "ovk")


class OvkTestCase(unittest.TestCase):
    def setUp(self):
        self._home = tempfile.TemporaryDirectory(prefix="ovk-cli-")
        self.home = self._home.name
        os.chmod(self.home, 0o700)

    def tearDown(self):
        self._home.cleanup()

    def run_ovk(self, *args, input=None, env=None):
        e = dict(os.environ)
        e["ORVIKHOME"] = self.home
        e.update(env or {})
        return subprocess.run([OVK, *args], input=input, capture_output=True,
                              env=e, timeout=120)

    def write_file(self, path, data):
        """Writes the bytes `data` to `path`; returns the path."""
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read_file(self, path):
        with open(path, "rb") as f:
            return f.read()


def packets(data):
    """The packets of `data` (no partial lengths) as (header, body) pairs."""
    out, i = [], 0
    while i < len(data):
        ctb = data[i]
        if ctb & 0x40:
            first = data[i + 1]
            if first < 192:
                n, h = first, 2
            elif first < 224:
                n, h = ((first - 192) << 8) + data[i + 2] + 192, 3
            else:
                n, h = int.from_bytes(data[i + 2:i + 6], "big"), 6
        else:
            k = 1 << (ctb & 3)
            n, h = int.from_bytes(data[i + 1:i + 1 + k], "big"), 1 + k
        out.append((data[i:i + h], data[i + h:i + h + n]))
        i += h + n
    return out
