"""Fleet operations end to end: the maintenance window, the reboot policies, the init hook's
"not now", the bandwidth limit, the metered-link rule and the phased rollout, with the real
updater in a throwaway device whose clock libfaketime sets (a stopped clock per process, the
steady clock left alone; time zone UTC, so local time is the time written here).

The clock is put well after the day the fixtures' keys and signatures were made, so gpgv
takes every signature as made in the past.
"""
import glob
import hashlib
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from device import _sanitizer_variables  # noqa: E402
from updatecase import HOOK_CALLS, HOOK_CONTROL, UPDATE_STATE, UpdateCase, requests_seen, serve_http  # noqa: E402

V = "1.8.2"
REPORT = "/var/lib/updater/last-run.json"
PENDING = "/var/lib/updater/reboot-pending"
ROLLOUT_STATE = "/var/lib/updater/rollout"
METERED = "/run/updater.metered"
BYTELOG_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "servers", "bytelog.py")
FAKETIME_FILE = "/etc/faketime"
DAY = 86400
# Noon of a Monday some months after the fixtures were made (2027-06-07 is a Monday).
MONDAY = "2027-06-07"


def faketime_library():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
    return found[0] if found else None


def clock(when=None, follow=None):
    """The environment of a run whose clock stands at when ("YYYY-MM-DD HH:MM:SS" or seconds
    since the epoch), or at what the device file follow says whenever the clock is read."""
    env = {"LD_PRELOAD": faketime_library(), "TZ": "UTC", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    if follow:
        env.update(FAKETIME_TIMESTAMP_FILE=follow, FAKETIME_NO_CACHE="1")
    else:
        env["FAKETIME"] = stamp(when)
    # The address checker wants to come first; libfaketime only wraps the clock calls.
    sanitizer = _sanitizer_variables().get("ASAN_OPTIONS")
    if sanitizer is not None:
        env["ASAN_OPTIONS"] = sanitizer + ":verify_asan_link_order=0"
    return env


def stamp(when):
    if isinstance(when, (int, float)):
        return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(when))
    return when


def epoch(text):
    return int(subprocess.run(["date", "-u", "-d", text, "+%s"], stdout=subprocess.PIPE, text=True,
                              check=True).stdout)


def local_text(seconds):
    """The updater's way of writing a local time, in UTC."""
    return time.strftime("%Y-%m-%dT%H:%M:%S+0000", time.gmtime(seconds))


def iso_utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def with_sections(text, sections):
    return text.replace("</updater>", sections + "\n</updater>")


class FleetCase(UpdateCase):
    @classmethod
    def setUpClass(cls):
        if faketime_library() is None:
            raise unittest.SkipTest("libfaketime is missing")
        super().setUpClass()

    def fleet_device(self, sections, repo="full", **kwargs):
        dev = self.device(repo, **kwargs)
        dev.write("/etc/updater.conf", with_sections(dev.read("/etc/updater.conf"), sections))
        return dev

    def run_at(self, dev, when, *args):
        return dev.run(["updater", "--max-wait-time=-1"] + list(args), env=clock(when), timeout=120)

    def report(self, dev):
        return json.loads(dev.read(REPORT))

    def assertDeferred(self, dev, r, until_text, reason):
        """The run ended as deferred: exit 0, the record, status READY, nothing installed,
        no reboot, the report's deferral without errors of the run's own."""
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: updates deferred until " + until_text, "INFO: --- EXIT OK ---"])
        self.assertFalse([l for l in self.records(r) if l.startswith(("ERROR:", "FATAL:"))
                          and "/proc/cpuinfo" not in l and "default password" not in l], r.stderr)
        self.assertEqual(self.status(dev), "READY\n")
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)
        report = self.report(dev)
        self.assertEqual((report["exitStatus"], report["exitReport"]), (0, "OK"))
        self.assertEqual(report["deferred"]["reason"], reason)
        return report


class BadSettings(FleetCase):
    def test_a_bad_value_makes_the_configuration_bad_with_its_line_and_value(self):
        # the section, on the configuration's line 12, and the record
        cases = [
            ('<maintenance days="mon-fri" from="25:00" to="05:00"/>',
             "ERROR: invalid 'from' value '25:00' in 'maintenance' element on line 12"),
            ('<download bandwidth-limit="fast"/>',
             "ERROR: invalid 'bandwidth-limit' value 'fast' in 'download' element on line 12"),
            ('<rollout hours="-3"/>', "ERROR: invalid 'hours' value '-3' in 'rollout' element on line 12"),
        ]
        for section, record in cases:
            with self.subTest(section=section):
                dev = self.fleet_device(section)
                self.assertEqual(dev.read("/etc/updater.conf").splitlines()[11], section)
                r = self.run_at(dev, MONDAY + " 02:00:00")
                self.assertExit(r, 1)
                self.assertRecordsInOrder(r, [record, "ERROR: failed parsing configuration file '/etc/updater.conf'"])
                self.assertEqual(self.installed(dev), self.expect_installed())
                self.assertEqual(self.hook_calls(dev), [])


class Window(FleetCase):
    # days, from, to, clock, inside, the next opening when outside
    CASES = [
        ("mon-fri", "01:00", "05:00", MONDAY + " 02:00:00", True, None),
        ("mon-fri", "01:00", "05:00", MONDAY + " 06:00:00", False, "2027-06-08 01:00:00"),
        # a day not listed: Saturday's next opening is Monday's
        ("mon-fri", "01:00", "05:00", "2027-06-05 02:00:00", False, MONDAY + " 01:00:00"),
        # over midnight: Sunday 03:00 still belongs to Saturday's window, 23:00 does not
        ("sat", "22:00", "04:00", "2027-06-06 03:00:00", True, None),
        ("sat", "22:00", "04:00", "2027-06-06 23:00:00", False, "2027-06-12 22:00:00"),
    ]

    def test_window_table(self):
        for days, start, end, now, inside, opening in self.CASES:
            with self.subTest(days=days, start=start, end=end, now=now):
                dev = self.fleet_device('<maintenance days="%s" from="%s" to="%s"/>' % (days, start, end))
                r = self.run_at(dev, now)
                if inside:
                    self.assertExit(r, 0)
                    self.assertRecordsInOrder(r, ["INFO: pass 1: all but add-ons", "INFO: pass 2: add-ons",
                                                  "INFO: rebooting for upgrades to take full effect"])
                    self.assertEqual(self.update_state(dev), "COMPLETE\n")
                    self.assertRebooted(dev)
                    self.assertNotIn("deferred", self.report(dev))
                else:
                    self.assertRecordsInOrder(r, ["INFO: --- 5 UPDATE(S) ---", "INFO: outside the maintenance window"])
                    report = self.assertDeferred(dev, r, local_text(epoch(opening)), "window")
                    self.assertEqual(report["deferred"]["until"], iso_utc(epoch(opening)))
                    self.assertEqual(self.update_state(dev), "AVAILABLE\n")
                    # only the check ran: no download, no installing hook
                    self.assertEqual(self.hook_calls(dev), ["init " + V])

    def test_download_ahead_spends_the_window_installing(self):
        dev = self.fleet_device('<maintenance days="mon" from="01:00" to="05:00" download-ahead="true"/>',
                                repo="base", http=True)
        r = self.run_at(dev, MONDAY + " 00:30:00")
        self.assertDeferred(dev, r, local_text(epoch(MONDAY + " 01:00:00")), "window")
        self.assertRecordsInOrder(r, ["INFO: downloading ahead for update (2 packages):"])
        fetched = sorted(p for p in requests_seen(self.request_log) if p.endswith(".rpm"))
        self.assertEqual(fetched, ["/alpha-2.0-1.noarch.rpm", "/beta-2.0-1.noarch.rpm"])
        self.assertEqual(sorted(dev.listdir("/var/cache/updater/base/packages")), [p[1:] for p in fetched])
        self.assertEqual(self.update_state(dev), "AVAILABLE\n")
        # In the window the packages come from the cache, and the cache is emptied after.
        r = self.run_at(dev, MONDAY + " 01:10:00")
        self.assertExit(r, 0)
        self.assertEqual(sorted(p for p in requests_seen(self.request_log) if p.endswith(".rpm")), fetched)
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        self.assertEqual(dev.listdir("/var/cache/updater/base/packages"), [])
        self.assertRebooted(dev)

    def test_a_download_ahead_that_fails_is_an_error_not_a_deferral(self):
        dev = self.fleet_device('<maintenance days="mon" from="01:00" to="05:00" download-ahead="true"/>',
                                repo="tampered")
        r = self.run_at(dev, MONDAY + " 00:30:00")
        self.assertExit(r, 1)
        self.assertRecordsInOrder(r, ["INFO: downloading ahead for update (2 packages):",
                                      "ERROR: failed downloading packages"])
        self.assertNoRecord(r, "INFO: updates deferred until " + local_text(epoch(MONDAY + " 01:00:00")))
        report = self.report(dev)
        self.assertNotIn("deferred", report)
        self.assertEqual(report["exitReport"], "ERROR")
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)

    def test_a_clock_that_leaves_the_window_while_packages_come_installs_nothing(self):
        # The hook of the download stage sets the clock across the window's edge, as a time
        # server's correction would, forwards past its end or backwards before its opening;
        # the run must stop before rpm. (clock at the start, clock after the jump, next opening)
        cases = [(MONDAY + " 04:59:00", MONDAY + " 05:20:00", "2027-06-14 01:00:00"),
                 (MONDAY + " 01:01:00", MONDAY + " 00:40:00", MONDAY + " 01:00:00")]
        for before, after, opening in cases:
            with self.subTest(before=before, after=after):
                dev = self.fleet_device('<maintenance days="mon" from="01:00" to="05:00"/>')
                dev.write(FAKETIME_FILE, before + "\n")
                dev.write("/usr/lib/updater/hook", "#!/bin/sh\necho \"$*\" >> %s\n"
                          "[ \"$1\" = download ] && echo '%s' > %s\nexit 0\n" % (HOOK_CALLS, after, FAKETIME_FILE),
                          mode=0o755)
                r = dev.run(["updater", "--max-wait-time=-1"], env=clock(follow=FAKETIME_FILE))
                self.assertRecordsInOrder(r, ["INFO: running download hook", "INFO: verifying package signatures",
                                              "INFO: outside the maintenance window"])
                self.assertDeferred(dev, r, local_text(epoch(opening)), "window")
                self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V])
                self.assertEqual(self.update_state(dev), "AVAILABLE\n")


class Reboot(FleetCase):
    # the reboot section, the shutdown arguments, the reboot time when delayed
    CASES = [
        ("", ["-r", "+1", "rebooting after upgrade"], None),
        ('<reboot policy="when-needed"/>', ["-r", "+1", "rebooting after upgrade"], None),
        ('<reboot delay="30"/>', ["-r", "+30", "rebooting after upgrade"], MONDAY + " 02:30:00"),
        ('<reboot at="03:15"/>', ["-r", "03:15", "rebooting after upgrade"], MONDAY + " 03:15:00"),
        ('<reboot at="01:15"/>', ["-r", "01:15", "rebooting after upgrade"], "2027-06-08 01:15:00"),
    ]

    def test_reboot_policies(self):
        for section, shutdown, due in self.CASES:
            with self.subTest(section=section):
                dev = self.fleet_device(section, repo="base")
                r = self.run_at(dev, MONDAY + " 02:00:00")
                self.assertExit(r, 0)
                self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
                self.assertEqual(dev.calls("telinit"), [["u"]])
                self.assertEqual(dev.calls("shutdown"), [shutdown])
                self.assertEqual(self.status(dev), "REBOOTING\n")
                report = self.report(dev)
                self.assertTrue(report["reboot"])
                if due is None:
                    self.assertFalse(dev.exists(PENDING))
                    self.assertNotIn("rebootAt", report)
                else:
                    self.assertRecordsInOrder(r, ["INFO: reboot at " + local_text(epoch(due))])
                    self.assertEqual(dev.read(PENDING).split()[0], str(epoch(due)))
                    self.assertEqual(report["rebootAt"], iso_utc(epoch(due)))

        dev = self.fleet_device('<reboot policy="never"/>', repo="base")
        r = self.run_at(dev, MONDAY + " 02:00:00")
        self.assertExit(r, 0)
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        self.assertNoReboot(dev)
        self.assertEqual(self.status(dev), "READY\n")
        self.assertFalse(self.report(dev)["reboot"])

    def test_a_pending_reboot_holds_later_runs_and_is_never_lost(self):
        dev = self.fleet_device('<reboot delay="30"/>', repo="base")
        self.assertExit(self.run_at(dev, MONDAY + " 02:00:00"), 0)
        due = epoch(MONDAY + " 02:30:00")
        installed = self.installed(dev)
        # The publisher adds more updates meanwhile; runs before the reboot install none.
        dev.write("/etc/updater.conf", dev.read("/etc/updater.conf").replace("/srv/repo", "/srv/full"))
        dev.mkdir("/srv/full")
        dev.bind_file(self.fx.repos["full"], "/srv/full")
        # clock, arguments: a run before the reboot's time, a clock that jumped back a day,
        # a check, and a run past the time within the grace, all wait for the reboot
        for now, args in ((due - 600, []), (due - DAY, []), (due + 3 * 3600, ["--check-only"]), (due + 300, [])):
            with self.subTest(now=stamp(now), args=args):
                r = self.run_at(dev, now, *args)
                self.assertExit(r, 0)
                self.assertRecordsInOrder(r, ["INFO: a reboot is pending at " + local_text(due),
                                              "INFO: updates deferred until " + local_text(due),
                                              "INFO: --- EXIT OK ---"])
                self.assertEqual(self.installed(dev), installed)
                self.assertEqual(len(dev.calls("shutdown")), 1)
                self.assertEqual(self.status(dev), "REBOOTING\n")
                self.assertEqual(self.hook_calls(dev)[-1], "postupdate %s 2" % V)
                # A run the reboot holds did no work: the installing run's report stays,
                # its own is the newest in the history.
                self.assertEqual(self.report(dev)["outcome"], "updated")
                history = "/var/lib/updater/history"
                newest = sorted(n for n in dev.listdir(history) if n.startswith("run-"))[-1]
                report = json.loads(dev.read(history + "/" + newest))
                self.assertEqual(report["outcome"], "deferred")
                self.assertEqual(report["deferred"]["reason"], "reboot-pending")
                self.assertEqual(report["deferred"]["until"], iso_utc(due))
                self.assertEqual(report["status"], "REBOOTING")
        # A clock far past the reboot's time in the same boot: the shutdown never came (it
        # was cancelled, or the clock jumped). The reboot comes now, and still nothing new
        # is installed on top of the packages that wait for it.
        r = self.run_at(dev, due + 3600)
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["WARNING: the reboot due at %s did not happen; rebooting now" % local_text(due)])
        self.assertEqual(dev.calls("shutdown")[1:], [["-r", "+1", "rebooting after upgrade"]])
        self.assertEqual(self.installed(dev), installed)
        self.assertEqual(self.status(dev), "REBOOTING\n")
        self.assertFalse(dev.exists(PENDING))


# The hook of these cases: its last line of output says why, and its exit code comes from
# HOOK_CONTROL/exit-STAGE.
TALKING_HOOK = """#!/bin/sh
echo "$*" >> %s
if [ -f %s/exit-$1 ]; then
    echo "looking at the production schedule"
    echo "busy: production run until 14:00"
    exit "$(cat %s/exit-$1)"
fi
exit 0
""" % (HOOK_CALLS, HOOK_CONTROL, HOOK_CONTROL)


class HookNotNow(FleetCase):
    def test_not_now_beside_an_ordinary_failure(self):
        # stage, exit code, exit status, deferred, the record
        cases = [
            ("init", 75, 0, True, "INFO: init hook asked to wait: busy: production run until 14:00"),
            ("init", 1, 1, False, "ERROR: hook failed (exit code 1)"),
            ("init", 74, 1, False, "ERROR: hook failed (exit code 74)"),
            # only the init hook can say "not now": elsewhere 75 is a failure as any other
            ("update", 75, 1, False, "ERROR: hook failed (exit code 75)"),
        ]
        for stage, code, status, deferred, record in cases:
            with self.subTest(stage=stage, code=code):
                dev = self.device("base")
                dev.write("/usr/lib/updater/hook", TALKING_HOOK, mode=0o755)
                dev.write(HOOK_CONTROL + "/exit-" + stage, "%d\n" % code)
                r = self.run_at(dev, MONDAY + " 02:00:00")
                self.assertRecordsInOrder(r, [record])
                report = self.report(dev)
                if deferred:
                    self.assertDeferred(dev, r, "the init hook allows them", "hook")
                    self.assertEqual(report["deferred"]["detail"], "busy: production run until 14:00")
                    self.assertEqual(self.hook_calls(dev), ["init " + V])
                    self.assertIsNone(self.update_state(dev))
                else:
                    self.assertExit(r, status)
                    self.assertNoRecord(r, "INFO: updates deferred until the init hook allows them")
                    self.assertNotIn("deferred", report)
                    self.assertEqual(report["exitReport"], "ERROR")
                    self.assertIn("hook failed (exit code %d)" % code, report["errors"])
                    self.assertEqual(self.installed(dev), self.expect_installed())


class Metered(FleetCase):
    def test_metered_marker_with_a_small_and_a_large_update(self):
        sizes = {key: os.path.getsize(path) for key, path in self.fx.newer.items()}
        small = sizes["alpha"] + sizes["beta"]
        large = small + sizes["qel-release"] + sizes["addon-x"] + sizes["gamma"]
        limit = small + 100
        # repository, the marker present, deferred
        for repo, marker, deferred in (("base", True, False), ("full", True, True), ("full", False, False)):
            with self.subTest(repo=repo, marker=marker):
                dev = self.fleet_device('<download metered-limit="%d"/>' % limit, repo=repo)
                if marker:
                    dev.write(METERED, "")
                r = self.run_at(dev, MONDAY + " 02:00:00", "--no-reboot")
                if deferred:
                    self.assertRecordsInOrder(r, [
                        "INFO: metered link: the updates need %d bytes, more than the %d allowed" % (large, limit)])
                    report = self.assertDeferred(dev, r, "the link is not metered", "metered")
                    self.assertEqual(report["deferred"]["bytesNeeded"], large)
                    self.assertEqual(self.update_state(dev), "AVAILABLE\n")
                else:
                    self.assertExit(r, 0)
                    self.assertEqual(self.update_state(dev), "COMPLETE\n")
                    self.assertNotIn("deferred", self.report(dev))
                    self.assertNotEqual(self.installed(dev), self.expect_installed())


def rollout_share(identity, revision):
    digest = hashlib.sha256(("%s\n%d" % (identity, revision)).encode()).digest()
    return (int.from_bytes(digest[:8], "big") >> 11) / float(1 << 53)


class Rollout(FleetCase):
    HOURS = 24
    IDENTITY = "panel-0042"
    # The revision: a month after the fixtures were made.
    REVISION = (int(time.time()) // DAY + 30) * DAY

    def repository(self, name, keys, revision):
        """A signed repository of the newer packages keys (and the installed ones) whose data
        timestamps are the revision."""
        directory = os.path.join(tempfile.mkdtemp(dir=self.work), name)
        os.makedirs(directory)
        names = set()
        for key in keys:
            shutil.copy(self.fx.newer[key], directory)
            names.add(key)
        for path in self.fx.installed:
            if os.path.basename(path).rsplit("-", 2)[0] not in names:
                shutil.copy(path, directory)
        subprocess.run(["createrepo_c", "--quiet", "--no-database", "--revision", str(revision),
                        "--set-timestamp-to-revision", directory], check=True)
        repomd = os.path.join(directory, "repodata", "repomd.xml")
        rpmfixtures.sign_file(repomd, self.fx.key, output=repomd + ".asc")
        return directory

    def rollout_device(self, directory, where="/srv/rollout"):
        dev = self.fleet_device('<rollout hours="%d" identity="%s"/>' % (self.HOURS, self.IDENTITY), repo="none")
        self.serve(dev, directory, where)
        return dev

    @staticmethod
    def serve(dev, directory, where):
        dev.mkdir(where)
        dev.bind_file(directory, where)
        text = dev.read("/etc/updater.conf")
        start = text.index('<location href="') + len('<location href="')
        dev.write("/etc/updater.conf", text[:start] + where + text[text.index('"', start):])

    def ramp(self, revision=None):
        revision = revision or self.REVISION
        share = rollout_share(self.IDENTITY, revision)
        self.assertTrue(0.1 < share < 0.9, share)
        return share, math.floor(self.HOURS * 3600.0 * share) + 1

    def assertInstalls(self, dev, now):
        r = self.run_at(dev, now, "--no-reboot")
        self.assertExit(r, 0)
        self.assertNoRecord(r, "INFO: --- 0 UPDATE(S) ---")
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        self.assertNotIn("deferred", self.report(dev))

    def assertWaits(self, dev, now, due):
        r = self.run_at(dev, now, "--no-reboot")
        self.assertRecordsInOrder(r, ["INFO: rollout of revision %d not yet due on this device" % self.REVISION])
        report = self.assertDeferred(dev, r, local_text(due), "rollout")
        self.assertEqual(report["deferred"]["until"], iso_utc(due))
        self.assertEqual(report["deferred"]["detail"], str(self.REVISION))
        self.assertEqual(self.update_state(dev), "AVAILABLE\n")

    def test_rollout_table(self):
        share, offset = self.ramp()
        published = self.repository("r2", ["alpha", "beta"], self.REVISION)
        due = self.REVISION + offset
        # the elapsed fraction of the ramp just above the device's share, and just below
        with self.subTest("elapsed fraction above the share"):
            self.assertInstalls(self.rollout_device(published), due + 60)
        with self.subTest("elapsed fraction below the share"):
            dev = self.rollout_device(published)
            self.assertWaits(dev, due - 60, due)
            # the acceptance of the revision is kept, and the ramp holds it until it is due
            self.assertEqual(dev.read(ROLLOUT_STATE), "%d %d\n" % (self.REVISION, due - 60))
            self.assertInstalls(dev, due)

        # A clock two days behind the revision counts from the first acceptance.
        with self.subTest("clock before the revision"):
            dev = self.rollout_device(published)
            accepted = self.REVISION - 2 * DAY
            self.assertWaits(dev, accepted, accepted + offset)
            self.assertWaits(dev, accepted + offset - 60, accepted + offset)
            self.assertInstalls(dev, accepted + offset + 60)

        # The publisher withdraws the revision inside the ramp: the earlier content again,
        # as a revision of its own. A device that had not taken it never does.
        with self.subTest("withdrawn revision"):
            dev = self.rollout_device(published)
            self.assertWaits(dev, due - 60, due)
            self.serve(dev, self.repository("r3", [], self.REVISION + 3600), "/srv/withdrawn")
            for now in (due + 60, self.REVISION + self.HOURS * 3600 + 60):
                r = self.run_at(dev, now, "--no-reboot")
                self.assertExit(r, 0)
                self.assertRecordsInOrder(r, ["INFO: --- 0 UPDATE(S) ---", "INFO: --- EXIT OK ---"])
                self.assertEqual(self.installed(dev), self.expect_installed())
                self.assertEqual(self.update_state(dev), "COMPLETE\n")


class Bandwidth(FleetCase):
    LIMIT = 600000
    SPAN = 5.0

    def test_bandwidth_limit_against_the_servers_byte_log(self):
        # One package of 6 MB whose payload is stored as it is: about ten seconds at the limit.
        scratch = tempfile.mkdtemp(dir=self.work)
        blob = hashlib.sha256(b"fleet").hexdigest() * (6 * 1024 * 1024 // 64)
        package = rpmfixtures.build_rpm(os.path.join(scratch, "rpms"), "alpha", "2.0", files={"/opt/fleet/blob": blob},
                                        uncompressed=True)
        rpmfixtures.sign_rpm(package, self.fx.key)
        repo = os.path.join(scratch, "repo")
        rpmfixtures.make_repo(repo, [package], key=self.fx.key)
        dev = self.fleet_device('<download bandwidth-limit="%d"/>' % self.LIMIT, repo="none")
        log = os.path.join(scratch, "bytes.log")
        port_file = os.path.join(scratch, "port")
        dev.spawn([sys.executable, BYTELOG_SERVER, "--root", repo, "--port-file", port_file, "--log", log],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(port_file) as stream:
            location = "http://127.0.0.1:%s/" % stream.read()
        dev.write("/etc/updater.conf", dev.read("/etc/updater.conf").replace("/srv/repo", location))

        r = self.updater(dev, "--no-reboot", timeout=120)
        self.assertExit(r, 0)
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0"))
        with open(log) as stream:
            entries = [json.loads(line) for line in stream if line.strip()]
        blocks = [(e["t"], e["bytes"]) for e in entries if e["path"].endswith(".rpm")]
        self.assertEqual(sum(b for _t, b in blocks), os.path.getsize(package))
        # The index and its lists are small and come unthrottled, at once.
        index = [e["t"] for e in entries if not e["path"].endswith(".rpm")]
        self.assertLess(max(index) - min(index), 1.0)
        # Over every span of five seconds within the transfer: at most the limit plus 10 %.
        worst = 0.0
        last = blocks[-1][0]
        for i, (start, _bytes) in enumerate(blocks):
            if start + self.SPAN > last:
                break
            sent = sum(b for t, b in blocks[i + 1:] if t <= start + self.SPAN)
            worst = max(worst, sent / self.SPAN)
        whole = sum(b for _t, b in blocks[1:]) / (last - blocks[0][0])
        sys.stderr.write("bandwidth limit %d B/s: worst 5-s span %.0f B/s, whole transfer %.0f B/s\n"
                         % (self.LIMIT, worst, whole))
        self.assertGreater(worst, 0)
        self.assertLessEqual(worst, self.LIMIT * 1.10)
        # and the limit is what the link carries, not far less (a loaded machine may lose
        # some of it: the budget gives no credit for time the reader was not scheduled)
        self.assertGreater(whole, self.LIMIT * 0.75)


if __name__ == "__main__":
    unittest.main()
