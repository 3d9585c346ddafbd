"""scripts/demo (without its bootstrap) runs through: the demo device is updated in both
passes, asks for the reboot, and nothing of it is left behind."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device import Device  # noqa: E402

SOURCE = os.environ.get("UPDATER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


class Demo(unittest.TestCase):
    def test_demo_updates_the_demo_device(self):
        if not Device.supported():
            self.skipTest("no device sandbox on this machine")
        # A temporary directory of its own, so that what the demo leaves is told apart from
        # what other programs keep in /tmp meanwhile.
        scratch = tempfile.mkdtemp(prefix="updater-demo-test.")
        self.addCleanup(os.rmdir, scratch)
        r = subprocess.run([os.path.join(SOURCE, "scripts", "demo"), "--no-bootstrap"], capture_output=True,
                           text=True, timeout=120, env=dict(os.environ, TMPDIR=scratch))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for text in ["  | INFO: pass 1: all but add-ons", "  | INFO: pass 2: add-ons",
                     "  | INFO: rebooting for upgrades to take full effect", "    /opt/demo/firmware-version: 3.1",
                     "    /var/lib/updater/status:       REBOOTING", "    shutdown -r +1 'rebooting after upgrade'"]:
            self.assertIn(text, r.stdout.splitlines(), r.stdout)
        self.assertEqual(os.listdir(scratch), [])


if __name__ == "__main__":
    unittest.main()
