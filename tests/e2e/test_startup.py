"""Start-up of the updater on a throwaway device: command line, configuration files, the
checks before the run and detaching into the background.

Most cases end at the update switch: the device's os-release file carries QEL_NO_UPDATE,
so the run stops right after the start-up with a known ERROR and never reaches the update
passes (which the update-run tests cover). That keeps every record on standard error exact.
"""
import os
import re
import shutil
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device import Device  # noqa: E402
from records import RecordAssertions  # noqa: E402

DEFAULTS = "/usr/share/resources/default/updater/defaults.conf"
CONFIG = "/etc/updater.conf"
PROXY = "/etc/network/qelproxy.conf"
NORUN = "/var/run/updater.norun"
LOCK = "/run/updater/lock"
LASTLOG = "/var/log/updater/lastlog"
STATUS = "/var/lib/updater/status"

SWITCH_REASON = "startup test"
BANNER = ["INFO: updater version 1.8.2, product Panel 7", "INFO: --- MODE update ---"]
# How a run that got through the start-up ends on these devices.
STOPPED = ["ERROR: firmware update is disabled: " + SWITCH_REASON, "INFO: --- EXIT ERROR ---"]

CPUINFO = "Hardware\t: ulmetra\nRevision\t: 0212\nSerial\t\t: 00000000c0ffee42\n"

DEVICE_CONFIG = """<?xml version="1.0"?>
<updater>
  <repository id="base"><name>Base</name><location href="/srv/repo"/></repository>
  <log level="info"><logger type="stderr"/></log>
  <product><name>Panel 7</name></product>
  <user-agent><base>QelUpdater</base><prodname>panel7</prodname></user-agent>
</updater>
"""


def config(repositories='<repository id="base"><location href="/srv/repo"/></repository>',
           log='<log><logger type="stderr"/></log>'):
    return ('<updater>%s%s<product><name>Panel 7</name></product>'
            '<user-agent><base>QelUpdater</base><prodname>panel7</prodname></user-agent></updater>\n'
            % (repositories, log))


class StartupTest(RecordAssertions, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.work = tempfile.mkdtemp(prefix="updater-startup-test.")
        cls.cpuinfo = os.path.join(cls.work, "cpuinfo")
        with open(cls.cpuinfo, "w") as stream:
            stream.write(CPUINFO)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def device(self, device_config=DEVICE_CONFIG, switch=True):
        """A device with the updater's folders, a full identity (so the network set-up logs
        nothing at INFO), the device configuration and, with switch, updates disabled."""
        dev = self.enterContext(Device())
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater"):
            dev.mkdir(folder)
        dev.bind_file(self.cpuinfo, "/proc/cpuinfo")
        dev.write_eeprom("qel-eeprom/1-0052/data", bytes(range(32)))
        if device_config is not None:
            dev.write(CONFIG, device_config)
        if switch:
            dev.write("/etc/os-release", 'NAME="Panel OS"\nQEL_NO_UPDATE="%s"\n' % SWITCH_REASON)
        return dev

    @staticmethod
    def allow_updates(dev):
        """Lets runs go on into the update run, with a hook that accepts every stage."""
        dev.write("/etc/os-release", 'NAME="Panel OS"\n')
        dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)

    @staticmethod
    def updater(dev, *args, **kwargs):
        return dev.run(["updater"] + list(args), **kwargs)

    def assertRun(self, result, status, records):
        self.assertEqual(result.stderr.splitlines(), records, result.stderr)
        self.assertEqual(result.returncode, status, result.stderr)

    def assertMode(self, dev, path, mode):
        self.assertEqual(stat.S_IMODE(dev.stat(path).st_mode), mode, path)

    def assertUntouched(self, dev):
        """The run ended before it touched any file of the device's state."""
        for path in (LOCK, LASTLOG, STATUS):
            self.assertFalse(dev.exists(path), path)

    # ------------------------------------------------------------------ the command line

    def test_help_lists_the_options_in_order(self):
        dev = self.device()
        r = self.updater(dev, "--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        options = re.findall(r"^\s+(?:-\S, )?(--[a-z-]+)", r.stdout, re.MULTILINE)
        self.assertEqual(options, [
            "--quiet", "--log-level", "--repo", "--repo-url", "--log-to-stderr", "--log-to", "--check-only",
            "--test", "--no-sig-check", "--no-pkg-sig-check", "--no-md-sig-check", "--no-reboot", "--background",
            "--cache-only", "--no-cache-clean", "--check-db-headers", "--max-wait-time", "--lock-timeout",
            "--cache-dir", "--conf-file", "--reset-index-mark", "--recover", "--status", "--json", "--version", "--help", "--usage"])
        for line in ("  -r, --repo=repo-id ", "      --repo-url=repo-id:url ", "      --log-to=file ",
                     "      --max-wait-time=seconds ", "      --cache-dir=<dir> ", "      --conf-file=<file> ",
                     "\nHelp options:\n"):
            self.assertIn(line, r.stdout)
        self.assertIn("Tests the updates but does not install them.", r.stdout)
        self.assertUntouched(dev)

    def test_version(self):
        # Printed before any file of the device is read, even with a broken configuration.
        dev = self.device(device_config="<broken")
        r = self.updater(dev, "--version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "updater 1.8.2\n", ""))
        self.assertUntouched(dev)

    def test_rejected_option(self):
        dev = self.device()
        r = self.updater(dev, "--bogus")
        self.assertRun(r, 1, ["updater: --bogus: unknown option"])
        self.assertUntouched(dev)

    # ------------------------------------------------------------------ configuration files

    def test_no_arguments(self):
        dev = self.device()
        dev.write(DEFAULTS, config(repositories='<repository id="base" enabled="false">'
                                                '<location href="/srv/default"/></repository>', log=""))
        r = self.updater(dev)
        self.assertRun(r, 1, BANNER + STOPPED)
        # The run took the lock and wrote its last-run log.
        self.assertRegex(dev.read(LOCK), r"^ {0,9}\d{1,10}\n$")
        self.assertEqual(len(dev.read(LOCK)), 11)
        self.assertEqual(dev.read(LASTLOG).splitlines(), BANNER + STOPPED)

    def test_trace_shows_the_configuration_records(self):
        dev = self.device(config(repositories='<repository id="kzr500"><location href="/srv/repo"/></repository>'))
        dev.write(DEFAULTS, config(repositories='<repository id="base"><location href="/srv/a"/></repository>'
                                                '<repository id="local-usb" enabled="false">'
                                                '<location href="/mnt/usb"/></repository>', log=""))
        dev.write(PROXY, '<proxyconf><proxy server="proxy.lan" port="3128" username="dev" '
                         'password="NotInTheLog"/></proxyconf>')
        r = self.updater(dev, "--log-level", "trace", env={"HOME": None})
        self.assertEqual(r.stderr.splitlines()[:6], [
            "DEBUG: replacing default definition of repo 'local-usb'",
            "DEBUG: replacing repo ID 'kzr500' by 'base' for backwards compatibility",
            "DEBUG: replacing default definition of repo 'base'",
            "DEBUG: configured proxy 'proxy.lan' port 3128 bypass 1",
            "DEBUG: initialized OK",
            "DEBUG: HOME set to '/root' in environment",
        ], r.stderr)
        self.assertRecordsInOrder(r, BANNER + ["INFO: using HTTP proxy 'proxy.lan' port 3128"] + STOPPED)
        self.assertNotIn("NotInTheLog", r.stderr)
        self.assertEqual(r.returncode, 1)

    def test_trace_shows_why_the_defaults_file_was_not_used(self):
        dev = self.device()
        dev.write(DEFAULTS, "<updater><repository id=")
        r = self.updater(dev, "--log-level=debug")
        lines = r.stderr.splitlines()
        self.assertIn("DEBUG: missing or incorrect defaults file '%s'" % DEFAULTS, lines)
        self.assertNotIn("ERROR", "".join(line.split(":")[0] for line in lines[:lines.index(BANNER[0])]))
        self.assertEqual(r.returncode, 1)

    def test_warn_level(self):
        # "warn" does not lower the threshold while the files are read; from the logger set-up
        # on only warnings and worse are written. A damaged defaults file is a warning: none
        # of it is applied.
        dev = self.device()
        dev.write(DEFAULTS, "<updater><log>")
        r = self.updater(dev, "--log-level", "warn")
        self.assertRun(r, 1, [
            "WARNING: xml: %s line 1: Extra content at the end of the document" % DEFAULTS,
            "WARNING: defaults file '%s' cannot be read whole: none of it is applied" % DEFAULTS] + STOPPED[:1])

    def test_bad_level_word(self):
        # The configured "debug" is overridden by the option, whose unknown word means INFO.
        dev = self.device(config(log='<log level="debug"><logger type="stderr"/></log>'))
        r = self.updater(dev, "--log-level", "loud")
        self.assertRun(r, 1, ["ERROR: unrecognized logger level 'loud' using 'info'"] + BANNER + STOPPED)

    def test_bad_device_files_end_the_start_up(self):
        cases = {
            "missing": None,
            "empty": "",
            "truncated": '<updater><repository id="base"><location href="/srv',
            "not well-formed": "<updater><log></product></updater>",
            "wrong root": "<config/>",
        }
        dev = self.device(device_config=None)
        for name, text in cases.items():
            with self.subTest(name):
                if text is None:
                    dev.remove(CONFIG)
                else:
                    dev.write(CONFIG, text)
                r = self.updater(dev)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.splitlines()[-1], "ERROR: failed parsing configuration file '%s'" % CONFIG)
                self.assertUntouched(dev)
        with self.subTest("unreadable"):
            dev.remove(CONFIG)
            dev.mkdir(CONFIG)
            r = self.updater(dev)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(r.stderr.splitlines()[-1], "ERROR: failed parsing configuration file '%s'" % CONFIG)

    def test_conf_file_option(self):
        dev = self.device(device_config=None)
        dev.write("/etc/other.conf", DEVICE_CONFIG)
        r = self.updater(dev, "--conf-file", "/etc/other.conf")
        self.assertRun(r, 1, BANNER + STOPPED)
        r = self.updater(dev, "--conf-file=/etc/none.conf")
        self.assertRun(r, 1, ["ERROR: could not open configuration file '/etc/none.conf'",
                              "ERROR: configuration file '/etc/none.conf': No such file or directory",
                              "ERROR: failed parsing configuration file '/etc/none.conf'"])

    def test_no_proxy_password_in_any_output(self):
        # A password with an ampersand: unescaped, the file does not parse, and the XML
        # library's own message would quote part of it; escaped, the file is fine.
        secret = "s3c&retPW;x"
        malformed = "ERROR: xml: %s line 2: malformed proxy configuration file" % PROXY
        cases = [
            # name, password attribute as written in the file, records in order, proxy in use
            ("unescaped", secret, [malformed] + BANNER + STOPPED, False),
            ("escaped", "s3c&amp;retPW;x",
             ["DEBUG: configured proxy 'proxy.lan' port 3128 bypass 1"] + BANNER +
             ["INFO: using HTTP proxy 'proxy.lan' port 3128"] + STOPPED, True),
        ]
        dev = self.device()
        for name, password, records, proxy in cases:
            with self.subTest(name):
                dev.write(PROXY, '<proxyconf>\n<proxy server="proxy.lan" port="3128" username="dev" '
                                 'password="%s"/>\n</proxyconf>\n' % password)
                dev.remove("/var/log/extra.log")
                r = self.updater(dev, "--log-level", "trace", "--log-to", "/var/log/extra.log")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRecordsInOrder(r, records)
                self.assertEqual(proxy, "INFO: using HTTP proxy 'proxy.lan' port 3128" in self.records(r))
                outputs = {"stderr": r.stderr, "stdout": r.stdout, "lastlog": dev.read(LASTLOG),
                           "--log-to": dev.read("/var/log/extra.log")}
                for output, text in outputs.items():
                    self.assertTrue(text is not None and (output == "stdout" or STOPPED[0] in text), output)
                    for piece in ("retPW", "s3c"):
                        self.assertNotIn(piece, text, output)

    # ------------------------------------------------------------------ repositories

    def test_repo_url_forms(self):
        dev = self.device()
        malformed = {
            "base/srv/other": "ERROR: missing ':' in --repo-url option",
            ":file:///srv/other": "ERROR: missing ID in --repo-url option",
            "base:": "ERROR: missing URL in --repo-url option",
        }
        for value, record in malformed.items():
            with self.subTest(value):
                # Only on standard error: the configured outputs are not set up yet.
                self.assertRun(self.updater(dev, "--repo-url", value), 1, [record])
                self.assertUntouched(dev)
        with self.subTest("file: URL with further colons"):
            self.assertRun(self.updater(dev, "--repo-url=base:file:///media/usb:1/updates"), 1, BANNER + STOPPED)
        with self.subTest("unknown ID"):
            self.assertRun(self.updater(dev, "--repo-url", "nope:/srv/x"), 1,
                           ["WARNING: ignoring URL override for non-existing repo 'nope'"] + BANNER + STOPPED)
        with self.subTest("the update run uses the URL"):
            self.allow_updates(dev)
            r = self.updater(dev, "--max-wait-time=-1", "--repo-url=base:file:///media/usb:1/updates")
            self.assertRecordsInOrder(r, BANNER + [
                "INFO: updating packages from repository 'Base' (URI 'file:///media/usb:1/updates')"])

    def test_active_repository(self):
        dev = self.device(config(repositories='<repository id="base"><location href="/srv/a"/></repository>'
                                              '<repository id="extra"><location href="/srv/b"/></repository>'))
        r = self.updater(dev)
        # Both are named, with the place to disable one.
        self.assertRun(r, 1, ["ERROR: only one active repository supported",
                              "INFO: enabled repository 'base' (%s line 1)" % CONFIG,
                              "INFO: enabled repository 'extra' (%s line 1)" % CONFIG])
        self.assertUntouched(dev)
        self.assertRun(self.updater(dev, "--repo", "nope"), 1, ["ERROR: no repository with ID 'nope'"])
        self.assertUntouched(dev)
        self.assertRun(self.updater(dev, "--repo", "local-usb"), 1, BANNER + STOPPED)
        self.assertRun(self.updater(dev, "-r", "extra"), 1, BANNER + STOPPED)
        # The chosen definition is the one the update run uses, also when it was disabled.
        self.allow_updates(dev)
        r = self.updater(dev, "--max-wait-time=-1", "--repo", "local-usb")
        self.assertRecordsInOrder(r, BANNER + [
            "INFO: updating packages from repository 'Updates from local USB storage' "
            "(URI '/var/lib/updater/mnt-usb-updates')"])

    # ------------------------------------------------------------------ log outputs

    def test_no_log_output_configured(self):
        dev = self.device(config(log=""))
        r = self.updater(dev, "--log-to", "/var/log/extra.log")
        records = ["ERROR: no log output! enabling stderr"] + BANNER + STOPPED
        self.assertRun(r, 1, records)
        self.assertEqual(dev.read("/var/log/extra.log").splitlines(), records)
        # The file is appended to, never truncated.
        self.updater(dev, "--log-to", "/var/log/extra.log")
        self.assertEqual(dev.read("/var/log/extra.log").splitlines(), records + records)

    def test_cache_dir_option(self):
        dev = self.device()
        self.assertRun(self.updater(dev, "--cache-dir="), 1,
                       ["WARNING: cache dir empty, assuming './'"] + BANNER + STOPPED)
        self.assertRun(self.updater(dev, "--cache-dir", "cache"), 1,
                       ["WARNING: cache dir 'cache' is not an absolute path"] + BANNER + STOPPED)
        self.assertRun(self.updater(dev, "--cache-dir", "/data/cache"), 1, BANNER + STOPPED)

    def test_quiet(self):
        dev = self.device()
        self.assertRun(self.updater(dev, "-q"), 1, STOPPED[:1])

    # ------------------------------------------------------------------ guards before the run

    def test_no_run_file(self):
        dev = self.device()
        records = ["ERROR: running is disabled by \"no run\" file '%s'" % NORUN, "INFO: --- EXIT ERROR ---"]
        dev.write(NORUN, "")
        self.assertRun(self.updater(dev), 1, records)
        self.assertUntouched(dev)
        # Checked before detaching: the caller ends with it.
        self.assertRun(self.updater(dev, "-b"), 1, records)
        self.assertUntouched(dev)
        # Examined without following a link: a dangling one forbids the run as well.
        dev.remove(NORUN)
        dev.run(["ln", "-s", "/nonexistent/norun", NORUN], check=True)
        self.assertRun(self.updater(dev), 1, records)
        self.assertUntouched(dev)

    # ------------------------------------------------------------------ background

    def wait_for(self, dev, path, record, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = dev.read(path) or ""
            if record in text.splitlines():
                return text.splitlines()
            time.sleep(0.05)
        self.fail("%r never reached %s:\n%s" % (record, path, dev.read(path)))

    def test_background(self):
        dev = self.device()
        r = self.updater(dev, "--background", "--log-to", "/var/log/extra.log")
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 4, r.stderr)
        self.assertEqual(lines[:2], ["INFO: --- MODE update ---", "INFO: updater switched to background"])
        match = re.fullmatch(r"INFO: --- BACKGROUND PID (\d+) ---", lines[2])
        self.assertIsNotNone(match, r.stderr)
        self.assertEqual(lines[3], "INFO: --- EXIT OK ---")
        self.assertEqual(r.returncode, 0)
        # The child goes on: it takes the lock and writes the last-run log; its standard error
        # is /dev/null, so its records reached the caller's pipe not at all.
        self.assertEqual(self.wait_for(dev, LASTLOG, STOPPED[-1]), BANNER + STOPPED)
        self.assertEqual(int(dev.read(LOCK)), int(match.group(1)))
        # The caller's exit report stays out of the file the child writes.
        extra = self.wait_for(dev, "/var/log/extra.log", STOPPED[-1])
        # Parent and child append to the file at the same time after the fork, so their
        # records may interleave; each process's own records keep their order.
        self.assertTrue(is_interleaving(lines[:3], BANNER + STOPPED, extra), extra)

    def test_background_on_a_blocked_device(self):
        # The status is checked before detaching, so the caller learns of it at once.
        dev = self.device()
        dev.write(STATUS, "REBOOTING\n")
        r = self.updater(dev, "-b")
        self.assertRun(r, 1, ["INFO: machine is rebooting after update, cannot start", "INFO: --- EXIT ERROR ---"])
        self.assertFalse(dev.exists(LOCK))

    # ------------------------------------------------------------------ file modes

    def test_files_are_never_writable_by_others(self):
        dev = self.device(switch=False)
        # An interrupted update: the status check marks the device corrupted, which writes
        # the status and update-state files.
        dev.write(STATUS, "UPDATING\n")
        r = self.updater(dev, "--log-to", "/var/log/extra.log", umask=0)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(dev.read(STATUS), "CORRUPTED\n")
        for path in ("/var/log/extra.log", STATUS):
            self.assertMode(dev, path, 0o644)
        # The last-run log names servers and paths of the device: root's alone.
        self.assertMode(dev, LASTLOG, 0o600)
        # Nobody else may even open the lock file: a read lock would hold back every run.
        self.assertMode(dev, LOCK, 0o600)
        # A run that gets as far as the repository creates its cache directory (the empty
        # repository then fails the run, which does not matter here).
        dev.remove(STATUS)
        dev.mkdir("/srv/repo")
        dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)
        r = self.updater(dev, "--max-wait-time=-1", umask=0)
        self.assertTrue(dev.exists("/var/cache/updater/base"), r.stderr)
        self.assertMode(dev, "/var/cache/updater/base", 0o755)
        self.assertMode(dev, STATUS, 0o644)

def is_interleaving(first, second, merged):
    """Whether merged is first and second shuffled together, each keeping its own order."""
    if len(merged) != len(first) + len(second):
        return False
    # reachable[j]: the first i + j lines of merged can be made of first[:i] and second[:j].
    reachable = [True] + [False] * len(second)
    for j in range(1, len(second) + 1):
        reachable[j] = reachable[j - 1] and second[j - 1] == merged[j - 1]
    for i in range(1, len(first) + 1):
        reachable[0] = reachable[0] and first[i - 1] == merged[i - 1]
        for j in range(1, len(second) + 1):
            reachable[j] = ((reachable[j] and first[i - 1] == merged[i + j - 1]) or
                            (reachable[j - 1] and second[j - 1] == merged[i + j - 1]))
    return reachable[len(second)]


if __name__ == "__main__":
    unittest.main()
