import unittest

from ovktest import OvkTestCase


class StartupTest(OvkTestCase):
    def test_runs_and_exits_cleanly(self):
        r = self.run_ovk()
        self.assertEqual(r.returncode, 0, r.stderr)
        # Nothing to say without a command: no warning (such as the one on
        # insecure memory), no output.
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"")


if __name__ == "__main__":
    unittest.main()
