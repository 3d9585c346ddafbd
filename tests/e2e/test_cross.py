"""Smoke test of the ARM (armhf) build under qemu-user emulation.

scripts/cross-build makes build-armhf/updater and the sysroot with the target's
libraries; scripts/test runs it before this test. The ARM binary answers --help
and makes a check-only run of a throwaway device against a file: repository,
starting the device's own rpm and gpgv as children like on a real device.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import rpmfixtures
from device import Device

SOURCE = os.environ.get("UPDATER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ARM_BUILD = os.environ.get("UPDATER_ARMHF_BUILD_DIR", os.path.join(SOURCE, "build-armhf"))
ARM_BINARY = os.path.join(ARM_BUILD, "updater")
SYSROOT = os.path.join(ARM_BUILD, "sysroot")


@unittest.skipUnless(os.path.exists(ARM_BINARY) and shutil.which("qemu-arm"),
                     "no ARM build: run scripts/cross-build first")
class ArmBuild(unittest.TestCase):
    # One test entry: the cases share a signing key and packages made for them.
    SHARED_SET_UP = True
    # It tests the ARM build, which the sanitizer build does not change.
    SANITIZER_RUN = False

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="updater-cross-test.")
        cls.key = rpmfixtures.make_key(os.path.join(cls.work, "key"))
        old = rpmfixtures.build_rpm(os.path.join(cls.work, "old"), "firmware", "1.0")
        new = rpmfixtures.build_rpm(os.path.join(cls.work, "new"), "firmware", "1.1")
        rpmfixtures.sign_rpm(new, cls.key)
        cls.repo = os.path.join(cls.work, "repo")
        rpmfixtures.make_repo(cls.repo, [new], key=cls.key)
        cls.rpmdb = os.path.join(cls.work, "rpmdb")
        rpmfixtures.make_rpmdb(cls.rpmdb, [old], keys=[cls.key])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_is_an_arm_executable(self):
        kind = subprocess.run(["file", "-b", ARM_BINARY], capture_output=True, text=True).stdout
        self.assertIn("ARM", kind)

    def test_help(self):
        r = subprocess.run(["qemu-arm", "-L", SYSROOT, ARM_BINARY, "--help"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("--check-only", r.stdout)
        self.assertIn("Help options:", r.stdout)

    def test_check_only_run_in_a_device(self):
        with Device(binds=[(SYSROOT, "/opt/armhf-sysroot"), (self.work, "/opt/fixtures")]) as dev:
            shutil.copy(ARM_BINARY, dev.path("/usr/sbin/updater-armhf"))
            shutil.copytree(os.path.join(self.rpmdb, "var/lib/rpm"), dev.path("/var/lib/rpm"), dirs_exist_ok=True)
            dev.write("/etc/updater.conf",
                      '<updater><repository id="base"><name>fixture</name>'
                      '<location href="file:///opt/fixtures/repo"/></repository>'
                      '<log level="info"><logger type="stderr"/></log></updater>\n')
            dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)
            dev.mkdir("/var/lib/updater")
            dev.mkdir("/var/log/updater")
            dev.mkdir("/var/cache/updater")
            r = dev.run(["qemu-arm", "-L", "/opt/armhf-sysroot", "/usr/sbin/updater-armhf", "--check-only"],
                        timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())
            self.assertIn("INFO: need to update (1 packages):", r.stderr.splitlines())
            self.assertEqual(dev.read("/var/lib/updater/status"), "READY\n")


if __name__ == "__main__":
    unittest.main()
