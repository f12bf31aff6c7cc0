import unittest

from ovktest import OvkTestCase


class StartupTest(OvkTestCase):
    def test_runs_and_exits_cleanly(self):
        r = self.run_ovk()
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
