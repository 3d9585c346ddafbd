"""The updater as a device component: install rules, manual page and its own RPM.

The RPM is made from the build under test (scripts/package --from-build) and
installed for real into a throwaway root with its own rpm database, and into a
throwaway device (tests/e2e/device.py) whose rpm database provides what it requires,
never into the machine's.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import rpmfixtures
from device import Device

SOURCE = os.environ.get("UPDATER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("UPDATER_BUILD_DIR", os.path.join(SOURCE, "build"))
VERSION = "1.8.2"
ARM_BUILD = os.environ.get("UPDATER_ARMHF_BUILD_DIR", os.path.join(SOURCE, "build-armhf"))


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


class ManualPage(unittest.TestCase):
    def test_groff_reports_nothing(self):
        r = run(["groff", "-man", "-ww", "-z", os.path.join(SOURCE, "doc", "updater.8")])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout + r.stderr, "")

    def test_every_option_is_documented(self):
        page = open(os.path.join(SOURCE, "doc", "updater.8")).read().replace("\\-", "-")
        help_text = run([os.path.join(BUILD, "updater"), "--help"]).stdout
        options = sorted({word.split("=")[0] for word in help_text.split()
                          if word.startswith("--") and len(word) > 2})
        self.assertIn("--check-only", options)
        for option in options:
            self.assertIn(option, page, option + " is missing from the manual page")


class InstallRules(unittest.TestCase):
    # cmake --install rewrites the build tree's install manifest: one install at a time.
    CTEST_RESOURCE_LOCK = "build-install"

    def test_install_tree(self):
        with tempfile.TemporaryDirectory() as stage:
            r = run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=stage))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.access(os.path.join(stage, "usr/sbin/updater"), os.X_OK))
            self.assertTrue(os.path.isfile(os.path.join(stage, "usr/share/man/man8/updater.8")))
            examples = os.path.join(stage, "usr/share/doc/updater/examples")
            self.assertEqual(sorted(os.listdir(examples)),
                             ["defaults.conf", "hook", "last-run.json", "qelpasswd.xml", "qelproxy.conf", "updater-minimal.conf",
                              "updater.conf"])
            self.assertTrue(os.access(os.path.join(examples, "hook"), os.X_OK))
            for name in ("defaults.conf", "updater.conf", "updater-minimal.conf", "qelproxy.conf", "qelpasswd.xml"):
                r = run(["xmllint", "--noout", os.path.join(examples, name)])
                self.assertEqual(r.returncode, 0, name + ": " + r.stderr)


class SystemdUnits(unittest.TestCase):
    """The service and the timer as cmake --install writes them for a device (prefix /usr)."""

    CTEST_RESOURCE_LOCK = "build-install"

    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="updater-units-test.")
        r = run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=cls.stage))
        if r.returncode != 0:
            raise AssertionError("cmake --install failed: " + r.stderr)
        units = os.path.join(cls.stage, "usr/lib/systemd/system")
        with open(os.path.join(units, "updater.service")) as f:
            cls.service = f.read()
        cls.timer = os.path.join(units, "updater.timer")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def entry(self, key):
        values = [line.split("=", 1)[1] for line in self.service.splitlines() if line.startswith(key + "=")]
        self.assertEqual(len(values), 1, key)
        return values[0]

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_accepts_both_units(self):
        self.assertEqual(self.entry("ExecStart"), "/usr/sbin/updater --quiet")
        self.assertTrue(os.access(os.path.join(self.stage, "usr/sbin/updater"), os.X_OK))
        # systemd-analyze checks that the programs exist on this machine, which has no
        # /usr/sbin/updater: the copy it checks names the staged binary instead.
        with tempfile.TemporaryDirectory() as check:
            with open(os.path.join(check, "updater.service"), "w") as unit:
                unit.write(self.service.replace("=/usr/sbin/updater", "=" + os.path.join(self.stage, "usr/sbin/updater")))
            shutil.copy(self.timer, check)
            r = run(["systemd-analyze", "verify", "--man=no", os.path.join(check, "updater.service"),
                     os.path.join(check, "updater.timer")])
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_the_boot_never_waits_for_a_run(self):
        # Nothing of the boot transaction pulls the service in: the timer starts it after
        # boot and daily, and enabling the service enables the timer.
        for key in ("WantedBy", "RequiredBy", "UpheldBy"):
            self.assertNotIn("\n" + key + "=", self.service)
        self.assertEqual(self.entry("Also"), "updater.timer")
        with open(self.timer) as f:
            timer = f.read()
        for line in ("OnBootSec=2min", "OnCalendar=daily", "Persistent=true", "WantedBy=timers.target"):
            self.assertIn("\n" + line + "\n", timer)
        self.assertEqual([self.entry(key) for key in ("Type", "Nice", "IOSchedulingClass", "IOSchedulingPriority")],
                         ["oneshot", "10", "best-effort", "7"])

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_sandboxing_that_an_installation_can_bear(self):
        # Package scriptlets load modules, write /proc/sys, touch devices, add users and
        # setuid files anywhere: whatever would forbid that must stay out of the unit.
        for key in ("ProtectSystem", "ProtectKernelModules", "ProtectKernelTunables", "ProtectClock",
                    "PrivateDevices", "DevicePolicy", "NoNewPrivileges", "RestrictSUIDSGID", "ReadOnlyPaths",
                    "CapabilityBoundingSet", "MemoryDenyWriteExecute", "SystemCallArchitectures", "User",
                    "DynamicUser", "PrivateNetwork", "IPAddressDeny", "ProtectProc", "ProtectHostname"):
            self.assertNotIn("\n" + key + "=", self.service, key)
        self.assertEqual(self.entry("RestrictAddressFamilies"), "AF_UNIX AF_INET AF_INET6 AF_NETLINK")
        for key in ("PrivateTmp", "LockPersonality", "RestrictRealtime", "ProtectKernelLogs", "ProtectControlGroups"):
            self.assertEqual(self.entry(key), "yes", key)
        self.assertEqual(self.entry("ProtectHome"), "read-only")
        with tempfile.TemporaryDirectory() as check:
            path = os.path.join(check, "updater.service")
            with open(path, "w") as unit:
                unit.write(self.service.replace("=/usr/sbin/updater", "=" + os.path.join(self.stage, "usr/sbin/updater")))
            r = run(["systemd-analyze", "security", "--offline=true", "--no-pager", path])
            score = re.search(r"Overall exposure level for updater.service: ([0-9.]+)", r.stdout)
            self.assertIsNotNone(score, r.stdout + r.stderr)
            # 9.6 without any of the settings above; a lost setting shows here.
            self.assertLessEqual(float(score.group(1)), 8.1, r.stdout)

    def test_first_run_of_a_boot_resets_a_rebooting_status(self):
        command = self.entry("ExecStartPre")
        prefix = "/bin/sh -c '"
        self.assertTrue(command.startswith(prefix) and command.endswith("'"), command)
        script = command[len(prefix):-1].replace("$$", "$")
        # status before, marker of this boot present, status after, marker after
        cases = [
            ("REBOOTING\n", False, None, True),
            ("REBOOTING\n", True, "REBOOTING\n", True),  # the reboot never happened
            ("READY\n", False, "READY\n", True),
            ("CORRUPTED\n", False, "CORRUPTED\n", True),
            # The updater reads the first word only.
            ("REBOOTING since noon\n", False, None, True),
            (None, False, None, True),
        ]
        for before, marked, after, marker_after in cases:
            with self.subTest(before=before, marked=marked), tempfile.TemporaryDirectory() as root:
                status, marker = os.path.join(root, "status"), os.path.join(root, "booted")
                if before is not None:
                    with open(status, "w") as f:
                        f.write(before)
                if marked:
                    open(marker, "w").close()
                local = script.replace("/var/lib/updater/status", status).replace("/run/updater.booted", marker)
                r = run(["/bin/sh", "-c", local])
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                if os.path.exists(status):
                    with open(status) as f:
                        self.assertEqual(f.read(), after)
                else:
                    self.assertIsNone(after)
                self.assertEqual(os.path.exists(marker), marker_after)


class OwnPackage(unittest.TestCase):
    # One test entry: the cases share the package scripts/package builds.
    SHARED_SET_UP = True
    CTEST_RESOURCE_LOCK = "build-install"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="updater-package-test.")
        r = run([os.path.join(SOURCE, "scripts", "package"), "--from-build", BUILD,
                 os.path.join(cls.work, "rpms")])
        if r.returncode != 0:
            raise AssertionError("scripts/package failed: " + r.stdout + r.stderr)
        cls.rpm = r.stdout.split()[-1]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def query(self, *args):
        # A database of the test's own: a bare rpm query would create one below $HOME.
        r = run(["rpm", "--dbpath", os.path.join(self.work, "querydb")] + list(args))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()

    def needed_libraries(self, binary):
        dynamic = run(["readelf", "-d", binary]).stdout
        return sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))

    def assertRequiresTheLinkedLibraries(self, rpm, binary, suffix):
        requires = self.query("-qpR", rpm)
        libraries = sorted({r.split("(")[0] for r in requires if ".so" in r})
        self.assertEqual(libraries, self.needed_libraries(binary))
        self.assertIn("libc.so.6()" + suffix if suffix else "libc.so.6", requires)
        self.assertIn("/usr/bin/rpm", requires)

    def rpm_root(self, *args):
        root = os.path.join(self.work, "root")
        return run(["rpm", "--root", root, "--dbpath", "/var/lib/rpm"] + list(args))

    def test_provides_the_running_updater_version(self):
        self.assertIn("updater-running = " + VERSION, self.query("-qp", "--provides", self.rpm))

    def test_requires_the_libraries_and_ships_a_stripped_binary(self):
        self.assertRequiresTheLinkedLibraries(self.rpm, os.path.join(BUILD, "updater"), "(64bit)")
        debuginfo = [name for name in os.listdir(os.path.join(self.work, "rpms")) if "-debuginfo-" in name]
        self.assertEqual(len(debuginfo), 1)
        files = self.query("-qpl", os.path.join(self.work, "rpms", debuginfo[0]))
        self.assertEqual(files[-1], "/usr/lib/debug/usr/sbin/updater.debug")
        self.assertIn("/usr/lib/systemd/system-preset/80-updater.preset", self.query("-qpl", self.rpm))
        scripts = "\n".join(line for line in self.query("-qp", "--scripts", self.rpm)
                             if not line.lstrip().startswith("#"))
        for step in ("preset updater.timer", "disable --now updater.timer", "daemon-reload"):
            self.assertIn(step, scripts)
        # The running service is this package's updater: its scriptlets never restart or stop it.
        self.assertNotIn("restart", scripts)
        self.assertNotIn("--now updater.service", scripts)

    def test_installs_with_its_requirements_met_on_a_device(self):
        # The device's rpm database holds a stand-in for the device's own packages that
        # provides exactly what the updater's package requires; without one library the
        # installation is refused, naming it.
        requires = [r for r in self.query("-qpR", self.rpm) if not r.startswith("rpmlib(")]
        librpm = [r for r in requires if r.startswith("librpm.so")]
        self.assertTrue(librpm, requires)
        work = os.path.join(self.work, "standins")
        complete = rpmfixtures.build_rpm(os.path.join(work, "complete"), "device-base", "1.0",
                                         provides=sorted(set(requires)))
        lacking = rpmfixtures.build_rpm(os.path.join(work, "lacking"), "device-base", "1.0", release="2",
                                        provides=sorted(set(requires) - set(librpm)))
        for name, base, installs in (("without librpm", lacking, False), ("complete", complete, True)):
            with self.subTest(name), Device() as dev:
                for rpm in (base, self.rpm):
                    shutil.copy(rpm, dev.path("/root"))
                r = dev.run(["rpm", "-i", "/root/" + os.path.basename(base)])
                self.assertEqual(r.returncode, 0, r.stderr)
                r = dev.run(["rpm", "-i", "/root/" + os.path.basename(self.rpm)])
                if not installs:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(librpm[0] + " is needed by updater-" + VERSION, r.stderr)
                    self.assertEqual(dev.calls("systemctl"), [])
                    continue
                # Debian's rpm warns about being used at all (two lines); nothing else may be said.
                said = [line for line in r.stderr.splitlines()
                        if "should not be used directly" not in line and "assuming you know" not in line]
                self.assertEqual((r.returncode, said), (0, []))
                self.assertEqual(dev.calls("systemctl"), [["--no-reload", "preset", "updater.timer", "updater.service"]])
                kind = run(["file", "-b", dev.path("/usr/sbin/updater")]).stdout
                self.assertIn(", stripped", kind)
                r = dev.run(["/usr/sbin/updater", "--version"])
                self.assertEqual((r.returncode, r.stdout), (0, "updater " + VERSION + "\n"), r.stderr)
                r = dev.run(["rpm", "-e", "updater"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(dev.calls("systemctl")[1:], [["--no-reload", "disable", "--now", "updater.timer"],
                                                              ["--no-reload", "disable", "updater.service"]])

    @unittest.skipUnless(os.path.exists(os.path.join(ARM_BUILD, "updater")) and
                         shutil.which("arm-linux-gnueabihf-strip"),
                         "no ARM build or cross tools: scripts/cross-build makes both")
    def test_armhf_package(self):
        out = os.path.join(self.work, "armhf")
        r = run([os.path.join(SOURCE, "scripts", "package"), "--target", "armv7hl", "--from-build", ARM_BUILD, out])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rpm = r.stdout.split()[-1]
        self.assertEqual(self.query("-qp", "--qf", "%{ARCH}\n", rpm), ["armv7hl"])
        # 32-bit: the library requirements carry no "(64bit)" mark.
        self.assertRequiresTheLinkedLibraries(rpm, os.path.join(ARM_BUILD, "updater"), "")

    def test_installs_into_a_device_database(self):
        os.makedirs(os.path.join(self.work, "root", "var/lib/rpm"), exist_ok=True)
        self.assertEqual(self.rpm_root("--initdb").returncode, 0)
        r = self.rpm_root("-i", "--nodeps", "--nosignature", self.rpm)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.rpm_root("-q", "--whatprovides", "updater-running")
        self.assertEqual(r.stdout.strip(), "updater-" + VERSION + "-1." + os.uname().machine)
        root = os.path.join(self.work, "root")
        self.assertTrue(os.access(os.path.join(root, "usr/sbin/updater"), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(root, "usr/share/man/man8/updater.8.gz")))
        for unit in ("updater.service", "updater.timer"):
            self.assertTrue(os.path.isfile(os.path.join(root, "usr/lib/systemd/system", unit)), unit)
        for directory in ("var/lib/updater", "var/cache/updater", "var/log/updater"):
            self.assertTrue(os.path.isdir(os.path.join(root, directory)), directory)


if __name__ == "__main__":
    unittest.main()
