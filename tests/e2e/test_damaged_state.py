"""Damaged device state, end to end: the real updater in a throwaway device whose rpm
database, status file, update-state file, lock file or cache directory is broken. Each
damage must give its record and exit status, and never an installation.
"""
import os
import random
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from test_faults import FaultCase  # noqa: E402
from updatecase import STATUS, UPDATE_STATE  # noqa: E402

V = "1.8.2"
RPMDB = "/var/lib/rpm/rpmdb.sqlite"
# Fixed bytes, so that a failure can be repeated.
RANDOM = random.Random(7).randbytes(64)

NO_KEYS = ["ERROR: failed opening rpm DB", "ERROR: failed to load public keys from RPM DB to check metadata signature",
           "ERROR: failed parsing repository metadata from 'repodata/repomd.xml'",
           "ERROR: could not update repository data", "INFO: --- EXIT ERROR ---"]
NO_RESOLVER = ["ERROR: failed opening rpm DB", "ERROR: failed opening rpm database",
               "ERROR: could not initialize resolver", "INFO: --- EXIT ERROR ---"]
NOT_STARTED = ["ERROR: cannot recover status, aborting", "INFO: --- EXIT ERROR ---"]
DIRECTORY = object()


def overwrite_database_header(dev):
    with open(dev.path(RPMDB), "r+b") as stream:
        stream.write(random.Random(5).randbytes(4096))


def database_unreadable(dev):
    # The database file cannot be opened as a file at all (root reads through any mode).
    dev.remove(RPMDB)
    dev.mkdir(RPMDB)


def damage_installed_header(dev):
    # rpm cannot read alpha's header any more and skips it with an error of its own; sqlite
    # works on a copy outside the device, which then replaces the device's database file
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, RPMDB.lstrip("/"))
        os.makedirs(os.path.dirname(copy))
        shutil.copyfile(dev.path(RPMDB), copy)
        rpmfixtures.damage_header_blob(scratch, "alpha")
        with open(copy, "rb") as source, open(dev.path(RPMDB), "r+b") as target:
            target.write(source.read())


def database_files(dev):
    """Path and content of every file of the rpm database."""
    found = {}
    for folder, _dirs, files in os.walk(dev.path("/var/lib/rpm")):
        for name in files:
            with open(os.path.join(folder, name), "rb") as stream:
                found[os.path.join(folder, name)] = stream.read()
    return found


class DamagedState(FaultCase):
    def assertNothingInstalled(self, dev, database=None):
        """database: the files of a damaged database, which rpm cannot list; they must be
        unchanged."""
        if database is None:
            self.assertEqual(self.installed(dev), self.expect_installed())
        else:
            self.assertEqual(database_files(dev), database)
        self.assertNoReboot(dev)

    def test_damage_refuses_the_run(self):
        # (case, damage, options, records, hook calls, status afterwards)
        cases = [
            ("corrupt rpm database", overwrite_database_header, [], NO_KEYS, ["init " + V], "READY\n"),
            ("corrupt rpm database, no signature checks", overwrite_database_header, ["--no-sig-check"],
             NO_RESOLVER, ["init " + V], "READY\n"),
            # a package left out of the list would be taken for not installed and never updated
            ("damaged header of an installed package", damage_installed_header, [],
             [re.compile(r"ERROR: rpmlib: rpmdb: damaged header #\d+ retrieved -- skipping\."), "ERROR: failed while iterating on rpm DB",
              "ERROR: failed getting list of installed packages", "ERROR: could not initialize resolver",
              "INFO: --- EXIT ERROR ---"], ["init " + V], "READY\n"),
            ("unreadable rpm database", database_unreadable, [], NO_KEYS, ["init " + V], "READY\n"),
            ("unreadable rpm database, no signature checks", database_unreadable, ["--no-sig-check"],
             NO_RESOLVER, ["init " + V], "READY\n"),
            # the status check comes before the init hook; a status it cannot read stays as it was
            ("status file of random bytes", lambda dev: dev.write(STATUS, RANDOM), [],
             [re.compile(r"ERROR: unknown status '.+'")] + NOT_STARTED, [], RANDOM),
            ("status file a directory", lambda dev: dev.mkdir(STATUS), [], NOT_STARTED, [], DIRECTORY),
            ("cache directory a file", lambda dev: (dev.remove("/var/cache/updater"),
                                                   dev.write("/var/cache/updater", "not a directory\n")), [],
             ["ERROR: could not clean packages from '/var/cache/updater/base/packages/' (Not a directory)",
              "ERROR: cannot create dir '/var/cache/updater/base/' (Not a directory)",
              "ERROR: could not update repository data", "INFO: --- EXIT ERROR ---"], ["init " + V], "READY\n"),
            # an existing path counts as created only when it is a directory
            ("repository cache a file", lambda dev: dev.write("/var/cache/updater/base", "x\n"), [],
             ["ERROR: cannot create dir '/var/cache/updater/base/' (File exists)",
              "ERROR: could not update repository data", "INFO: --- EXIT ERROR ---"], ["init " + V], "READY\n"),
            ("package cache a file", lambda dev: dev.write("/var/cache/updater/base/packages", "x\n"), [],
             ["INFO: downloading 2 packages", "ERROR: cannot create dir '/var/cache/updater/base/packages/' (File exists)",
              "ERROR: failed downloading packages", "ERROR: failed updating, will try updating updater only",
              "INFO: --- EXIT ERROR ---"], ["init " + V, "download " + V], "READY\n"),
            # without its directory no status can be recorded, so rpm must never start
            ("status directory missing", lambda dev: dev.remove("/var/lib/updater"), [],
             ["INFO: downloading 2 packages", "INFO: updating package(s)",
              "ERROR: failed setting status file for launching rpm, cannot continue", "INFO: --- EXIT ERROR ---"],
             ["init " + V, "download " + V, "update %s 2" % V, "postupdate %s 2" % V], None),
        ]
        for case, damage, options, records, hooks, status in cases:
            with self.subTest(case=case):
                dev = self.device("base")
                damage(dev)
                database = database_files(dev) if damage in (overwrite_database_header, database_unreadable) else None
                r = self.updater(dev, *options)
                self.assertExit(r, 1)
                self.assertRecordsMatch(r, records)
                self.assertNoRecord(r, "INFO: rpm output:")
                self.assertEqual(self.hook_calls(dev), hooks)
                if status is DIRECTORY:
                    self.assertTrue(os.path.isdir(dev.path(STATUS)))
                else:
                    self.assertEqual(dev.read(STATUS, binary=isinstance(status, bytes)), status)
                if damage is damage_installed_header:
                    # rpm lists what it can still read: everything but alpha, nothing updated
                    self.assertEqual(self.installed(dev), [p for p in self.expect_installed() if p != "alpha-1.0"])
                    self.assertNoReboot(dev)
                else:
                    self.assertNothingInstalled(dev, database)
                dev.close()

    def test_lock_path_that_is_a_directory_is_replaced(self):
        # Not a file root made for the lock: a new lock file takes its place and the run goes on.
        for name, content in (("empty", []), ("not empty", ["inside"])):
            with self.subTest(name):
                dev = self.device("none")
                dev.mkdir("/run/updater", mode=0o700)
                dev.mkdir("/run/updater/lock")
                for entry in content:
                    dev.write("/run/updater/lock/" + entry, "x\n")
                r = self.updater(dev)
                self.assertExit(r, 0)
                self.assertRecordsMatch(r, ["WARNING: replacing lock file '/run/updater/lock' not owned by root",
                                            "INFO: no updates", "INFO: --- EXIT OK ---"])
                self.assertTrue(os.path.isfile(dev.path("/run/updater/lock")))
                # A directory with content cannot be removed; it stays aside under a unique name.
                self.assertEqual(len(dev.listdir("/run/updater")), 1 + bool(content))
                dev.close()

    def test_update_state_of_random_bytes_is_replaced(self):
        # A damaged update state does not stop a run; the run's outcome replaces it.
        dev = self.device("none")
        dev.write(UPDATE_STATE, RANDOM)
        r = self.updater(dev)
        self.assertExit(r, 0)
        self.assertRecordsMatch(r, ["INFO: no updates", re.compile(r"WARNING: unknown update state '.+'"),
                                    "INFO: --- EXIT OK ---"])
        self.assertEqual(self.update_state(dev), "COMPLETE\n")
        self.assertEqual(self.status(dev), "READY\n")
        self.assertNothingInstalled(dev)


if __name__ == "__main__":
    unittest.main()
