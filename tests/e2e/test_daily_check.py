"""The run a device makes day after day against a repository that did not change: the kept
check result spares the list's parse and the installing passes, and the run's records, exit
status and state files stay what a full run gives. Whatever changes the answer (the rpm
database, the repository) is seen at once.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from updatecase import INSTALLED, UpdateCase, requests_seen  # noqa: E402

CACHE = "/var/cache/updater/base/"
KEPT = CACHE + "check-result"
HELD = "DEBUG: kept check result '%s' holds: index, primary list and rpm database unchanged" % KEPT


class Fixtures:
    """The device's packages, an older beta to downgrade to, and two repositories that offer
    nothing newer: one plain, one with a package of an architecture the device cannot run."""

    def __init__(self, work):
        key = rpmfixtures.make_key(os.path.join(work, "key"))
        installed = []
        for name in ("updater", "qel-release", "alpha", "beta"):
            path = rpmfixtures.build_rpm(os.path.join(work, "installed"), name, **INSTALLED[name])
            rpmfixtures.sign_rpm(path, key)
            installed.append(path)
        self.older_beta = rpmfixtures.build_rpm(os.path.join(work, "older"), "beta", "0.9")
        rpmfixtures.sign_rpm(self.older_beta, key)
        alien = rpmfixtures.build_rpm(os.path.join(work, "alien"), "alien", "1.0", arch="s390x")
        rpmfixtures.sign_rpm(alien, key)
        self.repos = {"same": os.path.join(work, "same"), "alien": os.path.join(work, "alien-repo")}
        rpmfixtures.make_repo(self.repos["same"], installed, key=key)
        rpmfixtures.make_repo(self.repos["alien"], installed + [alien], key=key)
        self.rpmdb = os.path.join(work, "rpmdb")
        rpmfixtures.make_rpmdb(self.rpmdb, installed, keys=[key])
        key.close()


class DailyCheck(UpdateCase):
    FIXTURES = Fixtures
    WORK_PREFIX = "updater-daily-check-test."

    def stamp(self, dev, path):
        st = os.stat(dev.path(path))
        return st.st_ino, st.st_mtime_ns

    def test_unchanged_repository_gives_the_same_run_until_the_database_changes(self):
        dev = self.device("same", http=True, rpmdb=self.fx.rpmdb)
        first = self.updater(dev)
        self.assertExit(first, 0)
        self.assertTrue(dev.exists(KEPT))
        kept = dev.read(KEPT)
        index = {p: self.stamp(dev, CACHE + p) for p in ("repomd.xml", "repomd.xml.asc", "check-result")}
        fetched = len(requests_seen(self.request_log))

        # The next runs take the kept result: the same records, statuses and state, the
        # index fetched and compared but the accepted copy and the kept file left as they are.
        for args in ([], ["--check-only"]):
            with self.subTest(args=args):
                again = self.updater(dev, *args)
                self.assertExit(again, 0)
                if not args:
                    self.assertEqual(self.records(again), self.records(first))
                self.assertRecordsInOrder(again, ["INFO: --- 0 UPDATE(S) ---", "INFO: no updates",
                                                  "INFO: --- EXIT OK ---"])
                self.assertEqual(self.status(dev), "READY\n")
                self.assertEqual(self.update_state(dev), "COMPLETE\n")
                self.assertEqual({p: self.stamp(dev, CACHE + p) for p in index}, index)
        self.assertGreater(len(requests_seen(self.request_log)), fetched)
        self.assertIn(HELD, self.records(self.updater(dev, "--check-only", "--log-level", "debug")))

        # A package changed behind the updater's back: the database's state is another one, the
        # kept result is not taken, and the update is found.
        dev.write("/tmp/beta-0.9.rpm", open(self.fx.older_beta, "rb").read())
        self.assertExit(dev.run(["/usr/bin/rpm", "-U", "--oldpackage", "--nodeps", "/tmp/beta-0.9.rpm"]), 0)
        r = self.updater(dev, "--check-only", "--log-level", "debug")
        self.assertExit(r, 0)
        self.assertNoRecord(r, HELD)
        self.assertRecordsInOrder(r, ["INFO: --- 1 UPDATE(S) ---", "INFO: \tbeta-1.0-1.noarch.rpm"])
        self.assertEqual(self.update_state(dev), "AVAILABLE\n")
        # A check that found something keeps nothing new; the file still speaks of the old
        # database only.
        self.assertEqual(dev.read(KEPT), kept)

        r = self.updater(dev, "--no-reboot")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: --- 1 UPDATE(S) ---", "INFO: pass 1: all but add-ons",
                                      "INFO: packages installed OK", "INFO: pass 2: add-ons"])
        self.assertEqual(self.installed(dev), ["alpha-1.0", "beta-1.0", "qel-release-1.0", "updater-1.8.2"])
        # The installing passes keep nothing (only a check writes every record a check can);
        # the next check makes the full check of the new database and keeps that.
        self.assertEqual(dev.read(KEPT), kept)
        r = self.updater(dev, "--check-only", "--log-level", "debug")
        self.assertRecordsInOrder(r, ["INFO: --- 0 UPDATE(S) ---", "INFO: no updates"])
        self.assertNoRecord(r, HELD)
        self.assertNotEqual(dev.read(KEPT), kept)
        self.assertIn(HELD, self.records(self.updater(dev, "--check-only", "--log-level", "debug")))

    def test_a_warning_of_the_check_is_written_by_every_run_and_pass(self):
        # Nothing to update, but the list holds a package the device cannot run: its warning is
        # written by the check pass and by each installing pass, run after run, so nothing is
        # kept and no pass is left out.
        dev = self.device("alien", rpmdb=self.fx.rpmdb)
        warning = "WARNING: skipping package 'alien-1.0-1.s390x.rpm' of non-compatible arch 's390x'"
        for _ in range(2):
            r = self.updater(dev)
            self.assertExit(r, 0)
            self.assertEqual(self.records(r).count(warning), 3, r.stderr)
            self.assertRecordsInOrder(r, ["INFO: --- 0 UPDATE(S) ---", "INFO: pass 1: all but add-ons", warning,
                                          "INFO: pass 2: add-ons", warning, "INFO: --- EXIT OK ---"])
            self.assertFalse(dev.exists(KEPT))


if __name__ == "__main__":
    unittest.main()
