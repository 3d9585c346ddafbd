#!/usr/bin/env python3
"""Every installing pass proven from the rpm database, the install journal, and the recovery
of an interrupted installation at start-up: the disk faults that make rpm fail half way
(each on a small file system of its own), kills inside rpm, and the journals that must be
refused."""
import json
import os
import re
import shutil
import tempfile
import unittest

from recoverycase import (CACHE_PACKAGES, JOURNAL, NEW, RecoveryFixtures, SmallDisk, journal_text,
                          power_cut, recovery_config, run_held, sha256)
from updatecase import HOOK_CALLS, HOOK_CONTROL, STATUS, UPDATE_STATE, VERSION, UpdateCase

V = VERSION
ALL_NEW = ["addon-x-2.0", "alpha-2.0", "beta-2.0", "device-base-1.0", "updater-" + V]
ALL_OLD = ["addon-x-1.0", "alpha-1.0", "beta-1.0", "device-base-1.0", "updater-" + V]
LAST_RUN = "/var/lib/updater/last-run.json"


class RecoveryCase(UpdateCase):
    FIXTURES = RecoveryFixtures
    WORK_PREFIX = "updater-recovery-test."

    def device(self, recovery=None, repo=None):
        dev = super().device("base")
        if repo:
            dev.bind_file(repo, "/srv/repo")
        dev.write("/etc/updater.conf", recovery_config("/srv/repo", recovery))
        self.install_old(dev)
        return dev

    def install_old(self, dev):
        folder = tempfile.mkdtemp(dir=self.work)
        for path in self.fx.installed:
            shutil.copy(path, folder)
        dev.mkdir("/srv/installed")
        dev.bind_file(folder, "/srv/installed")
        r = dev.run("rpm -i --nodeps --noscripts /srv/installed/*.rpm")
        self.assertEqual(r.returncode, 0, r.stderr)

    @staticmethod
    def installed(dev):
        r = dev.run(["rpm", "-qa", "--qf", "%{NAME}-%{VERSION}\\n"])
        return sorted(line for line in r.stdout.splitlines() if not line.startswith("gpg-pubkey-"))

    def assertVerified(self, dev, names=NEW):
        r = dev.run(["rpm", "-V"] + list(names))
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def report(self, dev):
        return json.loads(dev.read(LAST_RUN))


# The first header of a name made unreadable, inside the device (rpm's own sqlite database).
DAMAGE_HEADER = """
import sqlite3, sys
db = sqlite3.connect("/var/lib/rpm/rpmdb.sqlite")
hnum, blob = db.execute("SELECT p.hnum, p.blob FROM Packages p JOIN Name n ON n.hnum = p.hnum "
                        "WHERE n.key = ? ORDER BY p.hnum LIMIT 1", (sys.argv[1],)).fetchone()
db.execute("UPDATE Packages SET blob = ? WHERE hnum = ?", (b"\\xff" * 16 + blob[16:], hnum))
db.commit()
"""
NOT_SHOWN = re.compile(r"ERROR: rpm database does not show the installation of: .+")
FATAL_INTERRUPTED = "FATAL: a previous update was interrupted; SYSTEM MAY BE CORRUPTED! Aborting"
FATAL_CORRUPTED = "FATAL: system is corrupted cannot update"
RECOVERING = "WARNING: recovering the interrupted installation of %d package(s)"
RECOVERED = "INFO: recovered the interrupted installation"


class DiskFaults(RecoveryCase):
    def assertRecovers(self, dev, *args, packages=2):
        """The next start finishes the journal's installation and the run completes."""
        r = self.updater(dev, *args)
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, [RECOVERING % packages, "INFO: running recover hook", RECOVERED,
                                      "INFO: --- EXIT OK ---"])
        self.assertEqual(self.installed(dev), ALL_NEW)
        self.assertVerified(dev)
        self.assertFalse(dev.exists(JOURNAL))
        self.assertEqual(self.update_state(dev), "COMPLETE\n")
        self.assertRebooted(dev)
        return r

    def test_rpm_database_full_or_read_only_during_a_pass(self):
        # rpm writes the first package's header, then its database fails: it says so on its
        # output and exits 0 all the same, leaving beta 1.0 beside beta 2.0.
        for case, fault, repair in [("full", SmallDisk.fill, SmallDisk.free),
                                    ("read-only", SmallDisk.fail, SmallDisk.remount)]:
            with self.subTest(case=case):
                dev = self.device()
                disk = SmallDisk(dev, "/var/lib/rpm")
                r = run_held(self, dev, [], 1, lambda _pid: fault(disk))
                self.assertExit(r, 1)
                self.assertRecordsMatch(r, ["INFO: pass 1: all but add-ons", NOT_SHOWN, "INFO: --- EXIT ERROR ---"])
                self.assertNoRecord(r, "INFO: packages installed OK")
                # no pass installs over the half-done transaction, so none is tried
                self.assertNoRecord(r, "INFO: --- RETRY UPDATER ONLY ---")
                self.assertNoReboot(dev)
                self.assertEqual(self.update_state(dev), "AVAILABLE\n")
                # the half-done transaction keeps its journal and its packages
                self.assertTrue(dev.exists(JOURNAL))
                self.assertEqual(sorted(dev.listdir(CACHE_PACKAGES)),
                                 ["alpha-2.0-1.noarch.rpm", "beta-2.0-1.noarch.rpm"])
                repair(disk)
                self.assertRecovers(dev, "--recover")
                dev.close()

    def test_status_directory_read_only_during_rpm(self):
        # The installation succeeds, but PKGSDONE cannot be written: no reboot into a device
        # that would refuse every run. The next boot checks the file system and recovers.
        dev = self.device(recovery="true")
        disk = SmallDisk(dev, "/var/lib/updater")
        r = run_held(self, dev, [], 1, lambda _pid: disk.fail())
        self.assertExit(r, 2)
        self.assertRecordsInOrder(r, [
            "WARNING: failed updating status file",
            "FATAL: failed recording the end of the installation in the status file; not rebooting, "
            "SYSTEM MAY BE CORRUPTED", "INFO: --- EXIT FATAL ---"])
        self.assertNoReboot(dev)
        self.assertEqual(self.status(dev), "UPDATING\n")
        disk.remount()
        self.assertRecovers(dev)

    def test_status_file_lost_during_rpm_then_a_power_cut(self):
        # The journal is the second record: the next start does not take the device for READY.
        dev = self.device()
        run_held(self, dev, [], 1, lambda pid: (dev.remove(STATUS), power_cut(dev, pid)))
        self.assertIsNone(self.status(dev))
        self.assertIn("beta-1.0", self.installed(dev))
        r = self.updater(dev)
        self.assertExit(r, 2)
        self.assertRecordsInOrder(r, [FATAL_INTERRUPTED, "INFO: --- EXIT FATAL ---"])
        self.assertEqual(self.status(dev), "CORRUPTED\n")
        self.assertEqual(self.update_state(dev), "CORRUPTED\n")
        self.assertNotIn("addon-x-2.0", self.installed(dev))
        self.assertRecovers(dev, "--recover")

    def test_failure_after_a_pass_that_asked_for_the_reboot(self):
        # Pass 2 cannot download its add-on: the run fails (exit status 1) and still reboots
        # for what pass 1 installed.
        repo = os.path.join(tempfile.mkdtemp(dir=self.work), "repo")
        shutil.copytree(self.fx.repos["base"], repo)
        os.remove(os.path.join(repo, "addon-x-2.0-1.noarch.rpm"))
        dev = self.device(repo=repo)
        r = self.updater(dev)
        self.assertExit(r, 1)
        self.assertRecordsInOrder(r, ["INFO: packages installed OK", "INFO: pass 2: add-ons",
                                      "ERROR: failed downloading packages",
                                      "INFO: rebooting for upgrades to take full effect", "INFO: --- EXIT ERROR ---"])
        self.assertRebooted(dev)
        self.assertEqual(self.update_state(dev), "PENDING\n")
        report = self.report(dev)
        self.assertEqual((report["exitStatus"], report["exitReport"], report["reboot"]), (1, "ERROR", True))
        self.assertIn("failed downloading packages", report["errors"])

    def test_corrupted_update_state_is_replaced_by_a_completed_run(self):
        # The operator repaired the device and wrote READY: the next complete run says so.
        dev = self.device()
        dev.write(STATUS, "READY\n")
        dev.write(UPDATE_STATE, "CORRUPTED\n")
        r = self.updater(dev)
        self.assertExit(r, 0)
        self.assertEqual(self.installed(dev), ALL_NEW)
        self.assertEqual(self.update_state(dev), "COMPLETE\n")


class Recovery(RecoveryCase):
    def interrupt(self, dev, post):
        """A power cut with rpm held at the post-th %post: the updater and rpm die at once."""
        run_held(self, dev, [], post, lambda pid: power_cut(dev, pid))
        self.assertEqual(self.status(dev), "UPDATING\n")
        self.assertTrue(dev.exists(JOURNAL))

    def test_kill_in_each_rpm_pass_is_recovered_at_the_next_start(self):
        # post 1 is the first package of pass 1 (two packages), post 3 the add-on of pass 2
        for post, packages, duplicate in [(1, 2, "beta"), (3, 1, "addon-x")]:
            with self.subTest(post=post):
                dev = self.device(recovery="true")
                self.interrupt(dev, post)
                installed = self.installed(dev)
                self.assertIn(duplicate + "-1.0", installed)
                self.assertIn(duplicate + "-2.0", installed)
                r = self.updater(dev)
                self.assertExit(r, 0)
                self.assertRecordsInOrder(r, [RECOVERING % packages, "INFO: running recover hook", RECOVERED,
                                              "INFO: --- EXIT OK ---"])
                self.assertIn("recover %s %d" % (V, packages), self.hook_calls(dev))
                self.assertEqual(self.installed(dev), ALL_NEW)
                self.assertVerified(dev)
                self.assertFalse(dev.exists(JOURNAL))
                self.assertEqual(self.update_state(dev), "COMPLETE\n")
                self.assertRebooted(dev)
                self.assertEqual(os.listdir(dev.path(CACHE_PACKAGES)), [])
                # the run's report tells the fleet that this device finished an interrupted one
                self.assertEqual(self.report(dev)["outcome"], "recovered")
                dev.close()

    def test_background_start_leaves_the_recovery_to_the_detached_run(self):
        dev = self.device(recovery="true")
        self.interrupt(dev, 1)
        r = self.updater(dev, "--background")
        self.assertExit(r, 0)
        self.assertNoRecord(r, FATAL_INTERRUPTED)
        # the detached run recovered under the lock and completed the update
        self.assertEqual(self.installed(dev), ALL_NEW)
        self.assertVerified(dev)
        self.assertRebooted(dev)

    def test_recovery_off_refuses_and_the_operator_recovers(self):
        dev = self.device()
        self.interrupt(dev, 1)
        r = self.updater(dev)
        self.assertExit(r, 2)
        self.assertRecordsInOrder(r, [FATAL_INTERRUPTED, "INFO: --- EXIT FATAL ---"])
        self.assertNoRecord(r, RECOVERING % 2)
        r = self.updater(dev)
        self.assertExit(r, 2)
        self.assertRecordsInOrder(r, [FATAL_CORRUPTED, "INFO: --- EXIT FATAL ---"])
        self.assertEqual(self.update_state(dev), "CORRUPTED\n")
        r = self.updater(dev, "--recover")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, [RECOVERING % 2, RECOVERED])
        self.assertEqual(self.installed(dev), ALL_NEW)
        self.assertEqual(self.update_state(dev), "COMPLETE\n")

    def test_damaged_package_is_fetched_again_the_database_rebuilt_and_rpm_leftovers_removed(self):
        dev = self.device(recovery="true")
        self.interrupt(dev, 1)
        alpha = CACHE_PACKAGES + "/alpha-2.0-1.noarch.rpm"
        with open(dev.path(alpha), "r+b") as stream:
            stream.seek(-8, os.SEEK_END)
            stream.write(b"damaged!")
        dev.remove(CACHE_PACKAGES + "/beta-2.0-1.noarch.rpm")
        # the header of the alpha 1.0 the cut left beside alpha 2.0's files
        r = dev.run(["python3", "-c", DAMAGE_HEADER, "alpha"])
        self.assertEqual(r.returncode, 0, r.stderr)
        # what an rpm cut off while writing leaves: a file beside its place, named with the
        # transaction's ID, which an rpm of the same ID cannot create again
        dev.write("/opt/rt/alpha;6b3bec98", "half written")
        dev.write("/opt/rt/notes;6b3bec98", "no package's")
        r = self.updater(dev)
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, [
            RECOVERING % 2, "WARNING: rebuilding the rpm database",
            "WARNING: package file '%s' is missing or damaged" % alpha,
            "INFO: fetching alpha-2.0-1.noarch again", "INFO: fetching beta-2.0-1.noarch again",
            "INFO: running recover hook", "INFO: removed 1 file(s) an interrupted rpm left behind",
            RECOVERED, "INFO: --- EXIT OK ---"])
        self.assertEqual(self.installed(dev), ALL_NEW)
        self.assertVerified(dev)
        self.assertEqual(sorted(dev.listdir("/opt/rt")), ["addon-x", "alpha", "beta", "notes;6b3bec98"])

    def test_three_failed_recoveries_give_up(self):
        dev = self.device(recovery="true")
        self.interrupt(dev, 1)
        before = self.installed(dev)
        dev.write(HOOK_CONTROL + "/exit-recover", "5\n")
        for attempt in range(1, 4):
            r = self.updater(dev)
            self.assertExit(r, 2)
            self.assertRecordsInOrder(r, [RECOVERING % 2, "ERROR: hook failed (exit code 5)",
                                          "ERROR: recovery of the interrupted installation failed at step 'hook'",
                                          FATAL_CORRUPTED, "INFO: --- EXIT FATAL ---"])
            self.assertEqual(self.status(dev), "CORRUPTED\n")
            # the run report says which step failed
            self.assertIn("recovery of the interrupted installation failed at step 'hook'", self.report(dev)["errors"])
        r = self.updater(dev)
        self.assertExit(r, 2)
        self.assertRecordsInOrder(r, [
            "ERROR: recovery of the interrupted installation failed 3 times, not trying again", FATAL_CORRUPTED])
        self.assertEqual([c for c in self.hook_calls(dev) if c.startswith("recover ")], ["recover %s 2" % V] * 3)
        self.assertEqual(self.installed(dev), before)
        # the operator mends the hook and asks once
        dev.remove(HOOK_CONTROL + "/exit-recover")
        r = self.updater(dev, "--recover")
        self.assertExit(r, 0)
        self.assertEqual(self.installed(dev), ALL_NEW)

    def test_journals_that_are_refused(self):
        alpha, beta = (CACHE_PACKAGES + "/%s-2.0-1.noarch.rpm" % n for n in ("alpha", "beta"))

        def entries(alpha_file=alpha, alpha_digest=None):
            return [("alpha", "2.0", alpha_file, alpha_digest or sha256(self.fx.newer["alpha"])),
                    ("beta", "2.0", beta, sha256(self.fx.newer["beta"]))]

        good = journal_text(entries())
        refusing = "ERROR: refusing install journal '%s': " % JOURNAL
        cases = [
            # case, journal text, mode, owner, file put at alpha's place, record
            ("truncated", good[:-12], 0o600, 0, None, refusing + "it is incomplete or damaged"),
            ("outside the cache", journal_text(entries(alpha_file="/tmp/alpha-2.0-1.noarch.rpm")), 0o600, 0,
             None, refusing + "it names a file outside the package cache: /tmp/alpha-2.0-1.noarch.rpm"),
            ("readable by others", good, 0o644, 0, None,
             refusing + "it is not root's own regular file with mode 0600"),
            ("a user's", good, 0o600, 1000, None, refusing + "it is not root's own regular file with mode 0600"),
            ("another command", good.replace("arg\t-U\n", "arg\t-U\narg\t--nodeps\n"), 0o600, 0, None,
             refusing + "its rpm command is not the updater's"),
            ("untrusted signature", journal_text(entries(alpha_digest=sha256(self.fx.untrusted_alpha))), 0o600, 0,
             self.fx.untrusted_alpha, None),
        ]
        for case, text, mode, owner, alpha_source, record in cases:
            with self.subTest(case=case):
                dev = self.device(recovery="true")
                dev.mkdir("/var/cache/updater/base")
                dev.mkdir(CACHE_PACKAGES)
                for path, source in ((alpha, alpha_source or self.fx.newer["alpha"]), (beta, self.fx.newer["beta"])):
                    with open(source, "rb") as stream:
                        dev.write(path, stream.read())
                dev.write("/tmp/alpha-2.0-1.noarch.rpm", dev.read(alpha, binary=True))
                dev.write(JOURNAL, text, mode=mode)
                os.chmod(dev.path(JOURNAL), mode)
                os.chown(dev.path(JOURNAL), owner, owner)
                r = self.updater(dev)
                self.assertExit(r, 2)
                if record:
                    self.assertRecordsInOrder(r, [record])
                step = "journal" if record else "packages"
                self.assertRecordsInOrder(r, [
                    "ERROR: recovery of the interrupted installation failed at step '%s'" % step, FATAL_CORRUPTED])
                self.assertEqual(self.status(dev), "CORRUPTED\n")
                self.assertEqual(self.installed(dev), ALL_OLD)
                dev.close()

    def sound_journal(self, dev, status):
        dev.mkdir("/var/cache/updater/base")
        dev.mkdir(CACHE_PACKAGES)
        entries = []
        for name in ("alpha", "beta"):
            path = CACHE_PACKAGES + "/%s-2.0-1.noarch.rpm" % name
            with open(self.fx.newer[name], "rb") as stream:
                dev.write(path, stream.read())
            entries.append((name, "2.0", path, sha256(self.fx.newer[name])))
        dev.write(STATUS, status)
        dev.write(JOURNAL, journal_text(entries), mode=0o600)
        os.chmod(dev.path(JOURNAL), 0o600)

    def test_journal_beside_a_ready_status_is_recovered(self):
        # A sound journal is taken for an interrupted installation whatever the status says.
        dev = self.device(recovery="true")
        self.sound_journal(dev, "READY\n")
        r = self.updater(dev)
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, [RECOVERING % 2, RECOVERED, "INFO: --- EXIT OK ---"])
        self.assertEqual(self.installed(dev), ALL_NEW)
        self.assertVerified(dev)

    def test_journal_of_an_installation_that_never_started_is_dropped(self):
        # Cut off between the journal and UPDATING: nothing of it is installed, the status
        # is the download's, and the run goes ahead as before, with or without recovery.
        for recovery in (None, "true"):
            with self.subTest(recovery=recovery):
                dev = self.device(recovery=recovery)
                self.sound_journal(dev, "DOWNLOADING\n")
                r = self.updater(dev)
                self.assertExit(r, 0)
                self.assertRecordsInOrder(r, [
                    "INFO: the installation recorded in the install journal never started",
                    "INFO: packages installed OK", "INFO: --- EXIT OK ---"])
                self.assertNoRecord(r, RECOVERING % 2)
                self.assertEqual(self.installed(dev), ALL_NEW)
                dev.close()


if __name__ == "__main__":
    unittest.main()
