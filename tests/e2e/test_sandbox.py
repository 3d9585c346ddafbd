"""The device sandbox itself: the host stays unchanged, the reboot programs are stand-ins,
the device reaches nothing but its own loopback, and a sanitizer's report of a program run
inside fails the test."""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device import SANITIZER_EXIT, SANITIZER_VARIABLES, Device, SanitizerReport  # noqa: E402

# Answers every connection on 127.0.0.1 with a token; prints its port first.
SERVER = r"""
import socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
while True:
    connection, _ = server.accept()
    connection.sendall(sys.argv[1].encode())
    connection.close()
"""

# Connects to HOST PORT, prints what it received or the error's name.
CLIENT = r"""
import socket, sys
try:
    with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5) as s:
        print("got " + s.recv(100).decode())
except OSError as error:
    print("error " + type(error).__name__ + " " + str(error.errno))
"""

UPDATER_CONF = """<?xml version="1.0"?>
<updater>
<repository id="base"><name>Empty</name><location href="/srv/empty-repository"/></repository>
<log level="info"><logger type="stderr"/></log>
<product><name>Sandbox test</name></product>
</updater>
"""

HOST_FILES = ["/etc/passwd", "/etc/os-release", "/etc/hosts", "/usr/bin/env", "/etc/ssl/certs/ca-certificates.crt",
              "/usr/lib/ssl/cert.pem"]
HOST_LINKS = ["/usr/sbin/shutdown", "/usr/sbin/telinit", "/sbin", "/var/run"]


def host_state():
    """Hashes of a few host files, the targets of a few host links, and the device folders."""
    state = {}
    for path in HOST_FILES:
        try:
            with open(path, "rb") as stream:
                state[path] = hashlib.sha256(stream.read()).hexdigest()
        except OSError as error:
            state[path] = "missing %d" % error.errno
    for path in HOST_LINKS:
        state[path] = os.readlink(path) if os.path.islink(path) else "not a link"
    for folder in ["/var/lib/rpm", "/var/lib/updater", "/var/cache/updater", "/var/log/updater"]:
        state[folder] = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
    for path in ["/var/lock/updater", "/var/run/updater.norun", "/etc/updater.conf", "/etc/rpm/macros"]:
        state[path] = os.path.lexists(path)
    return state


@unittest.skipUnless(Device.supported(), "no device sandbox possible here (needs root or user namespaces)")
class IsolationTest(unittest.TestCase):

    def test_writes_land_in_the_upper_layer_and_the_host_is_unchanged(self):
        before = host_state()
        tag = "sandbox-" + uuid.uuid4().hex
        with Device() as dev:
            directory = dev.directory
            script = ("set -e; echo etc > /etc/%(t)s; echo var > /var/lib/%(t)s; echo usr > /usr/share/%(t)s;"
                      "echo tmp > /tmp/%(t)s; echo run > /var/run/%(t)s; echo 'extra:x:1:1::/:/bin/sh' >> /etc/passwd;"
                      "rm /etc/os-release; rpm --initdb; touch /var/lock/updater; mkdir -p /var/cache/updater;"
                      "rpm --eval %%_dbpath" % {"t": tag})
            result = dev.run(script)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.splitlines()[-1], "/var/lib/rpm")
            for path, text in [("/etc/", "etc\n"), ("/var/lib/", "var\n"), ("/usr/share/", "usr\n")]:
                with open(dev.upper(path + tag)) as stream:
                    self.assertEqual(stream.read(), text)
                self.assertEqual(dev.read(path + tag), text)
            self.assertEqual(dev.read("/tmp/" + tag), "tmp\n")
            self.assertEqual(dev.read("/run/" + tag), "run\n")
            self.assertIn("extra:x:1:1::/:/bin/sh", dev.read("/etc/passwd"))
            self.assertIsNone(dev.read("/etc/os-release"))
            self.assertTrue(os.listdir(dev.upper("/var/lib/rpm")), "rpm database not in the upper layer")
            # Files placed from the test through a link of the device stay in the device too.
            dev.write("/var/run/" + tag + ".placed", "x")
            self.assertEqual(dev.run(["cat", "/run/" + tag + ".placed"]).stdout, "x")
        self.assertEqual(host_state(), before)
        for folder in ["/etc", "/var/lib", "/usr/share", "/tmp", "/run"]:
            self.assertFalse(os.path.lexists(os.path.join(folder, tag)), folder)
        self.assertFalse(os.path.exists(os.path.join("/run", tag + ".placed")))
        self.assertFalse(os.path.exists(directory), "device directory left behind")

    @unittest.skipUnless(os.path.isfile(os.environ.get("UPDATER_BINARY", "")), "UPDATER_BINARY not built")
    def test_an_updater_run_and_its_hook_leave_the_host_unchanged(self):
        before = host_state()
        with Device() as dev:
            dev.write("/etc/updater.conf", UPDATER_CONF)
            dev.mkdir("/srv/empty-repository")
            for folder in ["/var/lib/updater", "/var/log/updater", "/var/cache/updater"]:
                dev.mkdir(folder)
            # The hook writes into the system and leaves a process holding its output open.
            dev.write("/usr/lib/updater/hook", "#!/bin/sh\necho \"$*\" >> /etc/hook-calls\n"
                      "echo hook >> /usr/share/hook-was-here\nsleep 60 &\necho \"hook $1 done\"\n", mode=0o755)
            started = time.monotonic()
            result = dev.run(["updater", "--max-wait-time=-1"], timeout=60)
            self.assertLess(time.monotonic() - started, 30, "the run waited for the hook's background process")
            self.assertIn("INFO:   hook init done", result.stderr.splitlines())
            self.assertEqual(dev.read("/etc/hook-calls").split()[0], "init")
            for path in ["/etc/hook-calls", "/usr/share/hook-was-here", "/var/log/updater/lastlog",
                         "/var/lib/updater/status"]:
                self.assertTrue(os.path.isfile(dev.upper(path)), path)
        self.assertEqual(host_state(), before)
        for path in ["/etc/hook-calls", "/usr/share/hook-was-here", "/var/log/updater/lastlog"]:
            self.assertFalse(os.path.exists(path), path)

    def test_the_device_starts_without_updater_state_and_with_its_own_rpm_setup(self):
        with Device() as dev:
            self.assertEqual(dev.read("/etc/rpm/macros"), "%_dbpath /var/lib/rpm\n")
            self.assertEqual(dev.listdir("/var/lib/rpm"), [])
            for path in ["/etc/updater.conf", "/var/lib/updater", "/var/cache/updater", "/usr/lib/updater"]:
                self.assertFalse(dev.exists(path), path)
            self.assertEqual(dev.listdir("/tmp"), [])
            self.assertTrue(dev.exists("/var/lock/."), "the lock folder is missing")
            binary = os.environ.get("UPDATER_BINARY")
            if binary and os.path.isfile(binary):
                with open(binary, "rb") as stream:
                    self.assertEqual(dev.read("/usr/sbin/updater", binary=True), stream.read())
                self.assertEqual(dev.run("command -v updater").stdout, "/usr/sbin/updater\n")

    def test_nothing_is_left_running_after_the_device_closes(self):
        with Device() as dev:
            dev.run("sleep 300 > /dev/null 2>&1 &")
            server = dev.spawn([sys.executable, "-c", SERVER, "x"], stdout=subprocess.PIPE)
            server.stdout.readline()
            self.assertIn("sleep", dev.processes())
            holder = "/proc/%d" % dev._pid
            # Held open, the namespace keeps its number after the device is gone: a device
            # that another test makes meanwhile cannot get it and pass for a leftover.
            self.addCleanup(os.close, os.open(holder + "/ns/pid", os.O_RDONLY))
            namespace = os.readlink(holder + "/ns/pid")
        self.assertIsNotNone(server.poll(), "spawned server still running")
        self.assertFalse(os.path.exists(holder), "holder still running")
        leftovers = []
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and os.readlink("/proc/%s/ns/pid" % entry) == namespace:
                    leftovers.append(entry)
            except OSError:
                pass
        self.assertEqual(leftovers, [])

    def test_a_background_process_holding_the_output_does_not_block_run(self):
        with Device() as dev:
            started = time.monotonic()
            result = dev.run("echo before; sleep 60 & echo after")
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(result.stdout, "before\nafter\n")
            self.assertIn("sleep", dev.processes())

    def test_keep_device_leaves_the_directory_for_inspection(self):
        with Device(keep=True) as dev:
            if not dev.upper_on_disk:
                self.skipTest("the upper layer is on a tmpfs here")
            dev.run("echo kept > /etc/kept")
            directory = dev.directory
        try:
            with open(os.path.join(directory, "upper", "etc", "kept")) as stream:
                self.assertEqual(stream.read(), "kept\n")
        finally:
            subprocess.run(["rm", "-rf", directory], check=True)


@unittest.skipUnless(Device.supported(), "no device sandbox possible here")
class StandInTest(unittest.TestCase):

    def test_telinit_and_shutdown_only_record_their_arguments(self):
        with Device() as dev:
            result = dev.run(["sh", "-c", 'telinit u && shutdown -r +1 "rebooting after upgrade" && '
                              '/sbin/shutdown -h now && /usr/sbin/telinit 6 && reboot -f && systemctl reboot'])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(dev.calls("telinit"), [["u"], ["6"]])
            self.assertEqual(dev.calls("shutdown"), [["-r", "+1", "rebooting after upgrade"], ["-h", "now"]])
            self.assertEqual(dev.calls("reboot"), [["-f"]])
            self.assertEqual(dev.calls("systemctl"), [["reboot"]])
            self.assertEqual(dev.calls("halt"), [])
            # Every way to reach the real programs leads to the stand-ins.
            for path in ["/usr/sbin/shutdown", "/sbin/shutdown", "/usr/sbin/telinit", "/sbin/telinit",
                         "/usr/bin/systemctl", "/bin/systemctl"]:
                self.assertIn("stand-in", dev.read(path), path)
            located = dev.run("for p in telinit shutdown; do command -v $p; done").stdout.split()
            self.assertEqual([dev.read(p) is not None and "stand-in" in dev.read(p) for p in located], [True, True])

    def test_a_detached_shutdown_is_recorded_by_the_time_run_returns(self):
        # The updater starts shutdown in a new session and exits without waiting for it.
        with Device() as dev:
            dev.write("/usr/local/bin/updater", "#!/bin/sh\n"
                      "setsid shutdown -r +1 'rebooting after upgrade' < /dev/null > /dev/null 2>&1 &\n", mode=0o755)
            dev.run(["updater"])
            self.assertEqual(dev.calls("shutdown"), [["-r", "+1", "rebooting after upgrade"]])


@unittest.skipUnless(Device.supported(), "no device sandbox possible here")
class CommandLineTest(unittest.TestCase):
    """tests/sandbox/device-sandbox, the entry for shell scripts."""

    TOOL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sandbox", "device-sandbox")

    def test_a_kept_device_directory_carries_state_between_calls(self):
        with Device() as dev:
            if not dev.upper_on_disk:
                self.skipTest("the upper layer is on a tmpfs here")
        with tempfile.TemporaryDirectory() as scratch:
            directory = os.path.join(scratch, "device")
            first = subprocess.run([self.TOOL, directory, "sh", "-c",
                                    "echo state > /var/lib/kept; echo gone > /run/gone; shutdown -r +1 now; exit 3"],
                                   capture_output=True, text=True, stdin=subprocess.DEVNULL)
            self.assertEqual(first.returncode, 3, first.stderr)
            with open(os.path.join(directory, "upper", "var", "lib", "kept")) as stream:
                self.assertEqual(stream.read(), "state\n")
            with open(os.path.join(directory, "upper", "var", "lib", "device-sandbox", "calls", "shutdown")) as stream:
                self.assertEqual(stream.read(), '["-r", "+1", "now"]\n')
            second = subprocess.run([self.TOOL, directory, "sh", "-c", "cat /var/lib/kept; ls /run"],
                                    input="", capture_output=True, text=True)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertEqual(second.stdout, "state\nlock\n")
            self.assertFalse(os.path.exists("/var/lib/kept"))
            self.assertEqual(subprocess.run([self.TOOL], capture_output=True).returncode, 2)


@unittest.skipUnless(Device.supported(), "no device sandbox possible here")
class NetworkTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dev = Device()
        cls.dev.start()

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()

    def test_only_loopback_exists(self):
        result = self.dev.run(["ip", "-o", "link", "show"])
        names = [line.split(":")[1].strip() for line in result.stdout.splitlines()]
        self.assertEqual(names, ["lo"])
        self.assertIn("UP", result.stdout)

    def test_an_outside_address_fails_at_once(self):
        started = time.monotonic()
        result = self.dev.run([sys.executable, "-c", CLIENT, "192.0.2.10", "80"])
        self.assertTrue(result.stdout.startswith("error "), result.stdout)
        self.assertLess(time.monotonic() - started, 4)

    def test_a_spawned_server_is_reachable_from_the_device_only(self):
        token = uuid.uuid4().hex
        server = self.dev.spawn([sys.executable, "-c", SERVER, token], stdout=subprocess.PIPE, text=True)
        port = server.stdout.readline().strip()
        inside = self.dev.run([sys.executable, "-c", CLIENT, "127.0.0.1", port])
        self.assertEqual(inside.stdout, "got %s\n" % token)
        outside = subprocess.run([sys.executable, "-c", CLIENT, "127.0.0.1", port], capture_output=True, text=True)
        self.assertNotIn(token, outside.stdout)
        server.kill()
        server.wait()


@unittest.skipUnless(Device.supported(), "no device sandbox possible here")
class DeviceApiTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dev = Device()
        cls.dev.start()
        cls.scratch = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()
        cls.scratch.cleanup()

    def test_files_placed_by_the_test_are_seen_inside_with_their_mode(self):
        self.dev.write("/etc/tovalin/qelpasswd.xml", "<x/>\n", mode=0o600)
        result = self.dev.run("stat -c %a /etc/tovalin/qelpasswd.xml; cat /etc/tovalin/qelpasswd.xml")
        self.assertEqual(result.stdout, "600\n<x/>\n")
        self.dev.remove("/etc/tovalin")
        self.assertFalse(self.dev.exists("/etc/tovalin/qelpasswd.xml"))
        self.assertEqual(self.dev.run("test -e /etc/tovalin").returncode, 1)

    def test_a_fake_cpuinfo_is_bound_over_the_real_one(self):
        fake = os.path.join(self.scratch.name, "cpuinfo")
        with open(fake, "w") as stream:
            stream.write("Hardware\t: Moriel\nRevision\t: 0002\nSerial\t\t: 0000abcd\n")
        self.dev.bind_file(fake, "/proc/cpuinfo")
        self.assertEqual(self.dev.run(["cat", "/proc/cpuinfo"]).stdout.splitlines()[0], "Hardware\t: Moriel")

    def test_eeprom_files_appear_under_sys(self):
        self.dev.write_eeprom("Tarvel-EEPROM/0-0050/data", b"\x01\x02abc")
        result = self.dev.run(["od", "-An", "-c", "/sys/bus/i2c/drivers/Tarvel-EEPROM/0-0050/data"])
        self.assertEqual(result.stdout.split(), ["001", "002", "a", "b", "c"])

    def test_an_extra_ca_is_trusted_through_the_default_ca_file(self):
        pem = "-----BEGIN CERTIFICATE-----\nTESTCA%s\n-----END CERTIFICATE-----\n" % uuid.uuid4().hex
        self.dev.add_ca_certificate(pem)
        self.assertTrue(self.dev.run(["cat", "/usr/lib/ssl/cert.pem"]).stdout.endswith(pem))

    def test_run_environment_umask_input_and_timeout(self):
        result = self.dev.run(["env"])
        # (a sanitizer build's run also gets the sanitizer options, see SanitizerTest)
        self.assertEqual(sorted(line for line in result.stdout.splitlines() if line.split("=")[0] not in SANITIZER_VARIABLES),
                         ["HOME=/root", "LANG=C", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"])
        self.assertEqual(self.dev.run(["sh", "-c", "echo $HOME"], env={"HOME": "/home/x"}).stdout, "/home/x\n")
        self.assertEqual(self.dev.run(["sh", "-c", "umask"], umask=0).stdout, "0000\n")
        self.assertEqual(self.dev.run(["sh", "-c", "umask"], umask=0o027).stdout, "0027\n")
        self.assertEqual(self.dev.run(["cat"], input="in\n").stdout, "in\n")
        self.assertEqual(self.dev.run(["cat"]).stdout, "")  # standard input is empty, never the test's
        big = "".join("line %d\n" % i for i in range(20000))
        self.assertEqual(self.dev.run(["cat"], input=big).stdout, big)
        self.assertEqual(self.dev.run(["sh", "-c", "exit 7"]).returncode, 7)
        started = time.monotonic()
        with self.assertRaises(subprocess.TimeoutExpired):
            self.dev.run(["sleep", "60"], timeout=1)
        self.assertLess(time.monotonic() - started, 10)
        self.assertNotIn("sleep", self.dev.processes())


# Does what its argument names: a heap overflow, a leak, a signed overflow, or nothing wrong.
FAULTY = r"""
#include <limits.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char **argv)
{
    if (strcmp(argv[1], "overflow") == 0) {
        char *block = malloc(8);
        block[8 + argc] = 1;
        free(block);
    } else if (strcmp(argv[1], "leak") == 0) {
        static char *kept;
        kept = malloc(64);
        kept = NULL;
    } else if (strcmp(argv[1], "shift") == 0) {
        int value = INT_MAX - 1;
        value += argc;
        return value == 0;
    }
    return 0;
}
"""


@unittest.skipUnless(shutil.which("cc"), "no C compiler for the faulty program")
class SanitizerTest(unittest.TestCase):
    """A sanitizer build's report fails the test, wherever the program's output went."""

    OPTIONS = {"ASAN_OPTIONS": "detect_leaks=1:halt_on_error=1", "UBSAN_OPTIONS": "halt_on_error=1",
               "LSAN_OPTIONS": "print_suppressions=0"}

    def setUp(self):
        scratch = self.enterContext(tempfile.TemporaryDirectory())
        self.faulty = os.path.join(scratch, "faulty")
        subprocess.run(["cc", "-g", "-fsanitize=address,undefined", "-o", self.faulty, "-x", "c", "-"],
                       input=FAULTY, text=True, check=True)
        self.enterContext(mock.patch.dict(os.environ, self.OPTIONS))

    def device(self):
        dev = self.enterContext(Device(binary=""))
        with open(self.faulty, "rb") as stream:
            dev.write("/usr/local/bin/faulty", stream.read(), mode=0o755)
        return dev

    def test_a_report_fails_the_run(self):
        dev = self.device()
        self.assertEqual(dev.run(["faulty", "nothing"]).returncode, 0)
        # The undefined-behaviour checker's report is seen on standard error only, or by the
        # exit status it gives the process.
        for command, report in [("faulty overflow > /dev/null 2>&1", "ERROR: AddressSanitizer: heap-buffer-overflow"),
                                ("faulty leak > /dev/null 2>&1", "ERROR: LeakSanitizer: detected memory leaks"),
                                ("faulty shift", "runtime error: signed integer overflow"),
                                ("faulty shift 2> /dev/null", "exit status %d" % SANITIZER_EXIT)]:
            with self.subTest(command=command):
                with self.assertRaisesRegex(SanitizerReport, report):
                    dev.run(command)
                # a report fails one run only
                self.assertEqual(dev.run(["faulty", "nothing"]).returncode, 0)

    def test_a_report_from_the_background_fails_the_close(self):
        dev = self.device()
        # The fault comes a moment after the run has ended, so that only close() can see it:
        # a report that appears while the run is checked would fail the run itself instead.
        dev.run("(sleep 1; faulty overflow) > /dev/null 2>&1 &")
        deadline = time.monotonic() + 10
        while not dev.listdir("/var/lib/device-sandbox/sanitizer") and time.monotonic() < deadline:
            time.sleep(0.05)
        with self.assertRaisesRegex(SanitizerReport, "heap-buffer-overflow"):
            dev.close()

    def test_a_report_on_standard_error_fails_the_run(self):
        # as when the report file could not be written
        with self.assertRaises(SanitizerReport):
            self.device().run("echo '==7==ERROR: AddressSanitizer: SEGV on unknown address' >&2")


if __name__ == "__main__":
    unittest.main()
