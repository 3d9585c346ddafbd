"""What keeps a device safe around the update passes, with the real binary on a throwaway
device: the instance lock, the update switch of the os-release files, the status files
under faults (missing or read-only directory, a full disk, unreadable files) and the reboot.
"""
import os
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device import Device  # noqa: E402
from records import RecordAssertions  # noqa: E402
from updatecase import STANDIN_RPM, UpdateCase  # noqa: E402

LOCK = "/run/updater/lock"
LASTLOG = "/var/log/updater/lastlog"
STATUS_DIR = "/var/lib/updater"
STATUS = STATUS_DIR + "/status"
UPDATE_STATE = STATUS_DIR + "/update-state"
HOOK = "/usr/lib/updater/hook"
HOOK_CALLS = "/var/log/hook-calls"

CONFIG = """<?xml version="1.0"?>
<updater>
  <repository id="base"><name>Base</name><location href="/srv/repo"/></repository>
  <log level="info"><logger type="stderr"/></log>
  <product><name>Panel 7</name></product>
</updater>
"""

# Records the stage and the updater's PID; the first init call waits until the test creates
# /tmp/release, so that the first instance holds the lock as long as the test needs.
HOLDING_HOOK = """#!/bin/sh
echo "$1 $PPID" >> %s
if [ "$1" = init ] && mkdir /tmp/held 2>/dev/null; then
    while [ ! -e /tmp/release ]; do sleep 0.05; done
fi
exit 0
""" % HOOK_CALLS

LOCK_RETRY_ERROR = "ERROR: failed acquiring lock file '%s' (Resource temporarily unavailable)" % LOCK
# After each refusal of a CORRUPTED device: what the operator can do.
CORRUPTED_HELP = ("INFO: an installation was interrupted or failed half way: check the device (rpm -Va, "
                  "/var/log/updater/lastlog), repair or reinstall its software, then write READY into "
                  "'/var/lib/updater/status' to allow updates again")


def lock_info(seconds):
    return "INFO: cache lock held by another instance, will timeout in %d secs" % seconds


class Background:
    """An updater run in a thread; result holds its CompletedProcess once it ended."""

    def __init__(self, dev, *args):
        self.result = None
        self._thread = threading.Thread(target=self._run, args=(dev, ["updater", "--max-wait-time=-1"] + list(args)))
        self._thread.start()

    def _run(self, dev, argv):
        self.result = dev.run(argv, timeout=90, settle=False)

    def join(self):
        self._thread.join(100)
        return self.result


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class DeviceCase(RecordAssertions, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")

    def device(self, hook=None, status_dir=True):
        dev = self.enterContext(Device())
        dev.mkdir("/var/log/updater")
        if status_dir:
            dev.mkdir(STATUS_DIR)
        dev.write("/etc/updater.conf", CONFIG)
        # Debian's /etc/os-release is a link into /usr/lib: replace it, never write through it.
        dev.remove("/etc/os-release")
        dev.write("/usr/lib/os-release", 'NAME="Panel OS"\n')
        if hook is not None:
            dev.write(HOOK, hook, mode=0o755)
        return dev

    def updater(self, dev, *args):
        return dev.run(["updater", "--max-wait-time=-1"] + list(args))

    @staticmethod
    def hook_pids(dev):
        return [int(line.split()[1]) for line in (dev.read(HOOK_CALLS) or "").splitlines()
                if line.startswith("init ")]


class InstanceLockTest(DeviceCase):

    def hold_first_instance(self, dev):
        first = Background(dev)
        wait_until(lambda: dev.exists("/tmp/held") and self.hook_pids(dev), "the first instance's init hook")
        return first

    def test_second_instance_gives_up_after_the_lock_timeout(self):
        dev = self.device(HOLDING_HOOK)
        first = self.hold_first_instance(dev)
        try:
            # The lock file names the holder: its PID right-aligned in ten characters.
            lock = dev.read(LOCK)
            self.assertEqual(lock, "%10d\n" % self.hook_pids(dev)[0])
            self.assertEqual(len(lock), 11)
            lastlog = dev.read(LASTLOG)
            self.assertIn("INFO: --- MODE update ---", lastlog.splitlines())

            started = time.monotonic()
            second = self.updater(dev, "--lock-timeout", "5")
            waited = time.monotonic() - started
            self.assertEqual(second.returncode, 1, second.stderr)
            # The holder is named by its PID, the one in the lock file.
            self.assertEqual(second.stderr.splitlines(),
                             [lock_info(5), LOCK_RETRY_ERROR,
                              "INFO: the lock is held by the process with PID %d (another update run)"
                              % self.hook_pids(dev)[0],
                              "INFO: --- EXIT ERROR ---"])
            # Six tries one second apart.
            self.assertGreaterEqual(waited, 4.9)
            # The waiting instance touched neither the run's log nor the lock file.
            self.assertEqual(dev.read(LASTLOG), lastlog)
            self.assertEqual(dev.read(LOCK), lock)
        finally:
            dev.write("/tmp/release", "")
            first.join()
        self.assertIn("INFO: --- EXIT ERROR ---", first.result.stderr.splitlines())

    def test_waiting_instance_gets_the_lock_when_the_first_ends(self):
        dev = self.device(HOLDING_HOOK)
        first = self.hold_first_instance(dev)
        second = Background(dev, "--lock-timeout", "30")
        try:
            wait_until(lambda: dev.processes().count("updater") == 2, "the second instance")
            time.sleep(1.5)
            self.assertEqual(len(self.hook_pids(dev)), 1, "the second instance ran before it had the lock")
        finally:
            dev.write("/tmp/release", "")
            first.join()
            second.join()
        self.assertRecordsInOrder(second.result, [
            lock_info(30), "INFO: other instance terminated, got cache lock", "INFO: updater version 1.8.2, product Panel 7",
            "INFO: running init hook"])
        self.assertNotIn(LOCK_RETRY_ERROR, second.result.stderr)
        pids = self.hook_pids(dev)
        self.assertEqual(len(pids), 2)
        self.assertEqual(dev.read(LOCK), "%10d\n" % pids[1])
        # The last-run log is the second run's, from its banner on.
        self.assertEqual(dev.read(LASTLOG).splitlines()[0], "INFO: updater version 1.8.2, product Panel 7")


    def test_termination_signal_while_waiting_ends_by_that_signal(self):
        dev = self.device(HOLDING_HOOK)
        first = self.hold_first_instance(dev)
        holder = self.hook_pids(dev)[0]
        second = Background(dev)
        try:
            wait_until(lambda: dev.processes().count("updater") == 2, "the second instance")
            time.sleep(0.5)
            pids = [int(p) for p in dev.run(["pidof", "updater"]).stdout.split()]
            waiting = [p for p in pids if p != holder]
            self.assertEqual(len(waiting), 1, pids)
            dev.run(["kill", "-TERM", str(waiting[0])], check=True)
            second.join()
        finally:
            dev.write("/tmp/release", "")
            first.join()
        # No ERROR about the lock: the operator asked for the end.
        self.assertEqual(second.result.returncode, -15, second.result.stderr)
        self.assertEqual(second.result.stderr.splitlines(), [
            lock_info(120), "INFO: --- EXIT ERROR ---", "ERROR: terminated by signal #15: Terminated"])


# A local user's attack on the instance lock, run as nobody inside the device until /tmp/stop
# exists; it appends what it achieved to /tmp/attack.log. The lock directory is root's alone,
# so the attacks aim at the lock file name older versions used, in the world-writable lock
# directory, and at the lock directory itself:
#   read-lock   open the old lock file and hold a read lock on it whenever it can
#   pre-create  create the old lock file first (its own, mode 0644) and hold a write lock on it
#   race        whenever the old lock path is missing, create it at once: a file or a link
#   reach       create, open, rename over or link the lock file in the lock directory
ATTACKER = """
import fcntl, os, sys, time
mode, path, lock = sys.argv[1], sys.argv[2], sys.argv[3]
held = []
def note(text):
    with open("/tmp/attack.log", "a") as log:
        log.write(text + "\\n")
note("started")
while not os.path.exists("/tmp/stop"):
    try:
        if mode == "read-lock":
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            held.append(fd)
            note("read lock held")
        elif mode == "pre-create" and not held:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.append(fd)
            note("created and locked")
        elif mode == "race":
            if len(held) % 2:
                os.symlink("/etc/passwd", path)
            else:
                held.append(os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666))
            note("won the race")
    except OSError:
        pass
    if mode == "reach":
        for attempt, action in (("opened", lambda: os.open(lock, os.O_RDONLY)),
                                ("created", lambda: os.open(lock + ".x", os.O_RDWR | os.O_CREAT, 0o644)),
                                ("linked", lambda: os.link(lock, "/run/lock/stolen")),
                                ("renamed", lambda: os.rename("/tmp/attack.log", lock))):
            try:
                action()
                note(attempt)
            except OSError:
                pass
    if mode != "race":
        time.sleep(0.01)
"""

# The loop of the lock denial that the old lock directory allowed: the attacker keeps
# renaming a file of its own over the lock name, in the old lock directory and in the new.
RENAME_LOOP = r"""
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    for (long n = 0; access("/tmp/stop", F_OK) != 0; ++n) {
        for (int i = 1; i < argc; ++i) {
            char own[4096];
            snprintf(own, sizeof(own), "%s.%d", i == 1 ? argv[i] : "/run/lock/own", (int)getpid());
            close(open(own, O_WRONLY | O_CREAT, 0644));
            if (rename(own, argv[i]) == 0 && i > 1) {
                FILE *log = fopen("/tmp/attack.log", "a");
                fprintf(log, "renamed over %s\n", argv[i]);
                fclose(log);
            }
        }
        if (n == 0) {
            FILE *log = fopen("/tmp/attack.log", "a");
            fprintf(log, "started\n");
            fclose(log);
        }
    }
    return 0;
}
"""

LEGACY_LOCK = "/var/lock/updater"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class LockFileAttackTest(DeviceCase):
    """A local user must not be able to hold back updates through the lock file."""

    STOPPED = ["ERROR: firmware update is disabled: attack test", "INFO: --- EXIT ERROR ---"]

    def start_attacker(self, dev, argv):
        attacker = threading.Thread(target=dev.run, args=(NOBODY + argv,), kwargs=dict(timeout=300, settle=False))
        attacker.start()
        self.addCleanup(attacker.join, 30)
        self.addCleanup(dev.write, "/tmp/stop", "")
        wait_until(lambda: "started" in (dev.read("/tmp/attack.log") or ""), "the attacker")

    def attack(self, dev, mode):
        dev.write("/tmp/attacker.py", ATTACKER)
        self.start_attacker(dev, ["python3", "/tmp/attacker.py", mode, LEGACY_LOCK, LOCK])

    def achieved(self, dev):
        return set((dev.read("/tmp/attack.log") or "").split("\n")) - {"started", ""}

    def assertOwnLockFile(self, dev):
        info = os.lstat(dev.path(LOCK))
        self.assertTrue(stat.S_ISREG(info.st_mode))
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode), info.st_nlink), (0, 0o600, 1))
        folder = os.lstat(dev.path(os.path.dirname(LOCK)))
        self.assertEqual((folder.st_uid, stat.S_IMODE(folder.st_mode)), (0, 0o700))
        self.assertEqual(sorted(dev.listdir(os.path.dirname(LOCK))), ["lock"])

    def run_stopped(self, dev):
        r = self.updater(dev, "--lock-timeout", "2")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.splitlines()[-2:], self.STOPPED, r.stderr)
        self.assertNotIn("cache lock held by another instance", r.stderr)
        self.assertNotIn("lock file", r.stderr)
        return r

    def device(self):
        dev = super().device()
        dev.write("/usr/lib/os-release", "QEL_NO_UPDATE=attack test\n")
        return dev

    def test_attacks(self):
        cases = [
            # attack, old lock file mode before (None: no file), attacker started before the
            # first run, what the attacker achieved (only ever on the old name)
            ("read-lock", None, True, set()),
            # root's file of an earlier version, open to all: a read lock on it holds nothing up
            ("read-lock", "0644", True, {"read lock held"}),
            ("pre-create", None, True, {"created and locked"}),
            ("race", None, True, {"won the race"}),
            ("reach", None, True, set()),
            ("reach", None, False, set()),
        ]
        for mode, before, early, achieved in cases:
            with self.subTest(mode=mode, before=before, early=early):
                dev = self.device()
                if before is not None:
                    dev.write(LEGACY_LOCK, "", mode=int(before, 8))
                for run in range(2):
                    if run == (0 if early else 1):
                        self.attack(dev, mode)
                        if achieved:
                            wait_until(lambda: self.achieved(dev), "the attacker's lock")
                    self.run_stopped(dev)
                    self.assertOwnLockFile(dev)
                    time.sleep(0.3)
                self.assertEqual(self.achieved(dev), achieved)
                dev.write("/tmp/stop", "")

    def test_rename_loop_never_blocks_a_run(self):
        dev = self.device()
        passwd = dev.read("/etc/passwd")
        program = os.path.join(dev.directory, "rename-loop")
        subprocess.run(["cc", "-O2", "-x", "c", "-o", program, "-"], input=RENAME_LOOP, text=True, check=True)
        with open(program, "rb") as stream:
            dev.write("/tmp/rename-loop", stream.read(), mode=0o755)
        self.start_attacker(dev, ["/tmp/rename-loop", LEGACY_LOCK, LOCK])
        blocked = 0
        for run in range(200):
            r = self.updater(dev, "--lock-timeout", "0")
            blocked += r.stderr.splitlines()[-2:] != self.STOPPED
        self.assertEqual(blocked, 0)
        self.assertOwnLockFile(dev)
        self.assertEqual(self.achieved(dev), set())
        self.assertEqual(dev.read("/etc/passwd"), passwd)

    def test_second_name_of_the_held_lock_lets_no_second_instance_run(self):
        # Only root can give the lock file a second name now; were it given one while an
        # instance holds it, the next instance still waits for that one.
        dev = self.device()
        dev.write("/usr/lib/os-release", 'NAME="Panel OS"\n')
        dev.write(HOOK, HOLDING_HOOK, mode=0o755)
        first = Background(dev)
        try:
            wait_until(lambda: dev.exists("/tmp/held") and self.hook_pids(dev), "the first instance's init hook")
            os.link(dev.path(LOCK), dev.path("/run/updater/second-name"))
            second = self.updater(dev, "--lock-timeout", "2")
            self.assertEqual(second.returncode, 1, second.stderr)
            self.assertEqual(second.stderr.splitlines(),
                             [lock_info(2), LOCK_RETRY_ERROR,
                              "INFO: the lock is held by the process with PID %d (another update run)"
                              % self.hook_pids(dev)[0],
                              "INFO: --- EXIT ERROR ---"])
            self.assertEqual(len(self.hook_pids(dev)), 1)
            # Nobody can reach the lock directory to make such a name.
            linked = dev.run(NOBODY + ["ln", LOCK, "/run/lock/stolen"])
            self.assertNotEqual(linked.returncode, 0)
        finally:
            dev.write("/tmp/release", "")
            first.join()
        # Once the holder is gone, the next run replaces the file of two names and runs.
        dev.write("/usr/lib/os-release", "QEL_NO_UPDATE=attack test\n")
        r = self.run_stopped_with_warning(dev)
        self.assertEqual(dev.read("/run/updater/second-name"), "%10d\n" % self.hook_pids(dev)[0])
        os.unlink(dev.path("/run/updater/second-name"))
        self.assertOwnLockFile(dev)
        self.assertEqual(r.returncode, 1)

    def run_stopped_with_warning(self, dev):
        r = self.updater(dev, "--lock-timeout", "2")
        self.assertIn("WARNING: replacing lock file '%s' not owned by root" % LOCK, r.stderr.splitlines())
        self.assertEqual(r.stderr.splitlines()[-2:], self.STOPPED, r.stderr)
        return r


class UpdateSwitchTest(DeviceCase):

    CASES = [
        # name, /etc/os-release, /usr/lib/os-release (None: missing), reason (None: allowed)
        ("double quotes", 'NAME="Panel OS"\nQEL_NO_UPDATE="field service"\n', None, "field service"),
        ("single quotes", "QEL_NO_UPDATE='field service'\nID=panel\n", None, "field service"),
        ("empty value", "QEL_NO_UPDATE=\n", None, ""),
        ("unmatched quote", 'QEL_NO_UPDATE="abc\n', None, "ab"),
        ("escaped quote", 'QEL_NO_UPDATE="say \\"no\\""\n', None, 'say "no"'),
        ("later line wins", "QEL_NO_UPDATE=first\nQEL_NO_UPDATE=second\n", None, "second"),
        ("no key", 'NAME="Panel OS"\nQEL_NO_UPDATE_X=1\n', None, None),
        ("fallback when /etc has none", None, "QEL_NO_UPDATE=from usr\n", "from usr"),
        ("fallback only when /etc is missing", 'NAME="Panel OS"\n', "QEL_NO_UPDATE=from usr\n", None),
        ("no release file", None, None, None),
    ]

    def test_release_files(self):
        dev = self.device()
        for name, etc, usr, reason in self.CASES:
            with self.subTest(name):
                for path, content in (("/etc/os-release", etc), ("/usr/lib/os-release", usr)):
                    dev.remove(path)
                    if content is not None:
                        dev.write(path, content)
                r = self.updater(dev)
                self.assertEqual(r.returncode, 1, r.stderr)
                lines = r.stderr.splitlines()
                if reason is None:
                    self.assertFalse([l for l in lines if "firmware update is disabled" in l], r.stderr)
                    self.assertIn("INFO: running init hook", lines)
                else:
                    self.assertEqual(lines[-2:], ["ERROR: firmware update is disabled: " + reason,
                                                  "INFO: --- EXIT ERROR ---"])
                    self.assertNotIn("INFO: running init hook", lines)
        # Every refused run stopped before the status check.
        self.assertEqual(dev.read(STATUS), "READY\n")


class StatusFaultTest(DeviceCase):

    def mount_state_tmpfs(self, dev, size, status=None, fill=False, read_only=False):
        """A small tmpfs on the status directory, optionally with a status, filled up or read-only."""
        dev.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=755" % size, "tmpfs", STATUS_DIR], check=True)
        if status is not None:
            dev.write(STATUS, status)
        if fill:
            dev.run(["sh", "-c", "dd if=/dev/zero of=%s/filler bs=4096 2>/dev/null; true" % STATUS_DIR])
            dev.run(["sh", "-c", "echo x > %s/probe" % STATUS_DIR])
            self.assertEqual(dev.read(STATUS_DIR + "/probe") or "", "", "the tmpfs is not full")
            dev.remove(STATUS_DIR + "/probe")
        if read_only:
            dev.run(["mount", "-o", "remount,ro", STATUS_DIR], check=True)

    def test_missing_status_directory_is_not_created(self):
        dev = self.device(status_dir=False)
        r = self.updater(dev, "--log-level", "debug")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRecordsInOrder(r, [
            "INFO: running init hook",
            "DEBUG: failed creating status temporary file: No such file or directory",
            "WARNING: failed updating status file", "INFO: --- EXIT ERROR ---"])
        self.assertFalse(dev.exists(STATUS_DIR))

    def test_read_only_status_directory_keeps_the_status(self):
        dev = self.device()
        self.mount_state_tmpfs(dev, "64k", status="PKGSDONE\n", read_only=True)
        r = self.updater(dev, "--log-level", "debug")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRecordsInOrder(r, [
            "DEBUG: failed creating status temporary file: Read-only file system",
            "WARNING: failed updating status file", "INFO: --- EXIT ERROR ---"])
        self.assertEqual(dev.read(STATUS), "PKGSDONE\n")

    def test_full_disk_keeps_the_previous_status(self):
        dev = self.device()
        self.mount_state_tmpfs(dev, "16k", status="DOWNLOADING\n", fill=True)
        r = self.updater(dev, "--log-level", "debug")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRecordsInOrder(r, [
            "DEBUG: failed writing status to temp file: No space left on device",
            "WARNING: failed updating status file", "INFO: --- EXIT ERROR ---"])
        self.assertEqual(dev.read(STATUS), "DOWNLOADING\n")
        # No temporary file is left behind to fill the disk further.
        self.assertEqual(dev.listdir(STATUS_DIR), ["filler", "status"])

    def test_interrupted_update_on_a_full_disk_still_refuses_every_start(self):
        dev = self.device()
        self.mount_state_tmpfs(dev, "16k", status="UPDATING\n", fill=True)
        for _start in range(2):
            r = self.updater(dev)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertRecordsInOrder(r, [
                "FATAL: a previous update was interrupted; SYSTEM MAY BE CORRUPTED! Aborting",
                "WARNING: failed updating status file", "INFO: --- EXIT FATAL ---"])
            self.assertIn("WARNING: failed writing to update state file: No space left on device",
                          r.stderr.splitlines())
            self.assertEqual(dev.read(STATUS), "UPDATING\n")
            self.assertEqual(dev.listdir(STATUS_DIR), ["filler", "status"])

    def test_start_up_status_check(self):
        # status file content, exit status, records, status afterwards
        cases = [
            ("UPDATING\n", 2, ["FATAL: a previous update was interrupted; SYSTEM MAY BE CORRUPTED! Aborting",
                               CORRUPTED_HELP], "CORRUPTED\n"),
            ("CORRUPTED\n", 2, ["FATAL: system is corrupted cannot update", CORRUPTED_HELP], "CORRUPTED\n"),
            ("REBOOTING\n", 1, ["INFO: machine is rebooting after update, cannot start"], "REBOOTING\n"),
            ("ready\n", 1, ["ERROR: unknown status 'ready'", "ERROR: cannot recover status, aborting"], "ready\n"),
            ("", 1, ["ERROR: cannot recover status, aborting"], ""),
        ]
        dev = self.device()
        for content, status, records, after in cases:
            with self.subTest(repr(content)):
                dev.remove(UPDATE_STATE)
                dev.write(STATUS, content)
                r = self.updater(dev)
                self.assertEqual(r.returncode, status, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(lines[-len(records) - 1:], records + ["INFO: --- EXIT %s ---" % (
                    "FATAL" if status == 2 else "ERROR")])
                self.assertNotIn("INFO: running init hook", lines)
                self.assertEqual(dev.read(STATUS), after)
                if content == "UPDATING\n":
                    self.assertEqual(dev.read(UPDATE_STATE), "CORRUPTED\n")
                    # The next start refuses as well.
                    again = self.updater(dev)
                    self.assertEqual(again.returncode, 2)
                    self.assertIn("FATAL: system is corrupted cannot update", again.stderr.splitlines())
                else:
                    self.assertIsNone(dev.read(UPDATE_STATE))


    def test_status_path_that_is_no_regular_file_never_holds_the_run(self):
        # A FIFO without a writer, or a device node, where a state file belongs: read as an
        # unreadable file, without waiting, in the foreground and before detaching.
        unreadable = ["DEBUG: cannot read from status file: not a regular file",
                      "ERROR: cannot recover status, aborting", "INFO: --- EXIT ERROR ---"]
        cases = [
            # name, command that makes the path, path, options, records in order
            ("status FIFO", "mkfifo %s" % STATUS, STATUS, [], unreadable),
            ("status FIFO, background", "mkfifo %s" % STATUS, STATUS, ["--background"], unreadable),
            ("status device node", "mknod %s c 1 5" % STATUS, STATUS, [], unreadable),
            ("update-state FIFO", "mkfifo %s" % UPDATE_STATE, UPDATE_STATE, [],
             ["ERROR: could not update repository data",
              "DEBUG: cannot read from update state file: not a regular file", "INFO: --- EXIT ERROR ---"]),
        ]
        for name, make, path, options, records in cases:
            with self.subTest(name):
                dev = self.device("#!/bin/sh\nexit 0\n")
                dev.run(make, check=True)
                r = dev.run(["updater", "--max-wait-time=-1", "--log-level", "debug"] + options, timeout=30)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRecordsInOrder(r, records)
                self.assertFalse(dev.run(["test", "-f", path]).returncode == 0, "%s was replaced" % path)
                self.assertEqual(dev.processes().count("updater"), 0)


class ExitPathTest(DeviceCase):

    def test_sigterm_during_the_run_is_handed_back_after_the_exit_report(self):
        # The init hook runs while the termination signals are caught: the run winds down,
        # reports and then ends by the signal.
        dev = self.device("#!/bin/sh\nkill -TERM $PPID\nexit 0\n")
        r = self.updater(dev)
        self.assertEqual(r.returncode, -15, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(lines[-2:], ["INFO: --- EXIT ERROR ---", "ERROR: terminated by signal #15: Terminated"])
        self.assertEqual(dev.read(LASTLOG).splitlines()[-2:], lines[-2:])
        self.assertEqual(dev.read(STATUS), "READY\n")

    def test_quiet_run_has_no_exit_report(self):
        dev = self.device("#!/bin/sh\nexit 0\n")
        dev.write("/usr/lib/os-release", "QEL_NO_UPDATE=quiet test\n")
        r = self.updater(dev, "--quiet")
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(lines[-1], "ERROR: firmware update is disabled: quiet test")
        self.assertFalse([line for line in lines if line.startswith("INFO: ")], r.stderr)


class RebootAndUpdateStateTest(UpdateCase):

    def remove_telinit(self, dev):
        for folder in ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"):
            dev.remove(folder + "/telinit")
        self.assertNotEqual(dev.run(["sh", "-c", "command -v telinit"]).returncode, 0)

    def test_reboot_with_and_without_telinit(self):
        for telinit in (True, False):
            with self.subTest(telinit=telinit):
                dev = self.device("base")
                if not telinit:
                    self.remove_telinit(dev)
                r = self.updater(dev)
                self.assertExit(r, 0)
                expected = ["INFO: packages installed OK", "INFO: rebooting for upgrades to take full effect"]
                if not telinit:
                    expected.append("WARNING: failed re-execing init (exit code 1)")
                self.assertRecordsInOrder(r, expected + ["INFO: --- EXIT OK ---"])
                self.assertEqual(dev.calls("telinit"), [["u"]] if telinit else [])
                self.assertEqual(dev.calls("shutdown"), [["-r", "+1", "rebooting after upgrade"]])
                self.assertEqual(self.status(dev), "REBOOTING\n")
                again = self.updater(dev)
                self.assertExit(again, 1)
                self.assertIn("INFO: machine is rebooting after update, cannot start", self.records(again))
                self.assertEqual(len(dev.calls("shutdown")), 1)

    def test_reboot_that_cannot_start(self):
        # shutdown is missing or cannot be executed: the run says so, ends FATAL and leaves
        # no REBOOTING status that would refuse every later run.
        cases = [
            ("missing", "rm -f", "No such file or directory"),
            ("not executable", "chmod 0644", "Permission denied"),
        ]
        for name, change, reason in cases:
            with self.subTest(name):
                dev = self.device("base")
                dev.run("for f in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin; do "
                        "[ -e $f/shutdown ] && %s $f/shutdown; done; true" % change, check=True)
                r = self.updater(dev)
                self.assertExit(r, 2)
                self.assertRecordsInOrder(r, [
                    "INFO: packages installed OK", "INFO: rebooting for upgrades to take full effect",
                    "ERROR: failed executing 'shutdown' (%s)" % reason, "FATAL: failed to start reboot process",
                    "INFO: --- EXIT FATAL ---"])
                self.assertEqual(dev.calls("telinit"), [["u"]])
                self.assertEqual(dev.calls("shutdown"), [])
                self.assertEqual(self.status(dev), "READY\n")
                self.assertEqual(dev.read(UPDATE_STATE), "COMPLETE\n")
                # The next run is not refused; it has nothing left to install.
                again = self.updater(dev)
                self.assertExit(again, 0)
                self.assertIn("INFO: --- 0 UPDATE(S) ---", self.records(again))

    def test_unreadable_update_state(self):
        cases = [
            # how the file is made unreadable, the records of reading and of saving it
            ("directory", "mkdir %s" % UPDATE_STATE, "DEBUG: failed reading from update state file",
             "WARNING: failed writing to update state file: Is a directory", None),
            ("link loop", "ln -s update-state %s" % UPDATE_STATE,
             "DEBUG: cannot read from update state file: Too many levels of symbolic links", None, "COMPLETE\n"),
        ]
        for name, make, read_record, save_record, after in cases:
            with self.subTest(name):
                dev = self.device("none")
                dev.run(["sh", "-c", make], check=True)
                r = self.updater(dev, "--log-level", "debug")
                self.assertExit(r, 0)
                self.assertRecordsInOrder(r, ["INFO: --- 0 UPDATE(S) ---", read_record, "INFO: --- EXIT OK ---"])
                if save_record:
                    self.assertIn(save_record, self.records(r))
                self.assertEqual(self.status(dev), "READY\n")
                if after is not None:
                    self.assertEqual(dev.read(UPDATE_STATE), after)
                self.assertEqual(sorted(dev.listdir(STATUS_DIR)), ["history", "last-run.json", "status", "update-state"])


# Holds the installing rpm until /tmp/release-rpm exists; /tmp/rpm-held says it got there.
SLOW_RPM = """#!/bin/sh
case " $* " in
*" -U "*) touch /tmp/rpm-held; while [ ! -e /tmp/release-rpm ]; do sleep 0.05; done ;;
esac
exec /usr/bin/rpm "$@"
"""


class BackgroundStartTest(UpdateCase):
    """A --background start that finds UPDATING: another instance inside rpm, or a real
    interruption."""

    DETACHED = ["INFO: --- MODE update ---", "INFO: updater switched to background"]

    def background(self, dev):
        return dev.run(["updater", "--max-wait-time=-1", "--background"], settle=False)

    def test_while_another_instance_installs(self):
        dev = self.device("base")
        dev.write(STANDIN_RPM, SLOW_RPM, mode=0o755)
        first = Background(dev)
        try:
            wait_until(lambda: dev.exists("/tmp/rpm-held"), "the first run inside rpm")
            self.assertEqual(self.status(dev), "UPDATING\n")
            r = self.background(dev)
            self.assertExit(r, 0)
            lines = self.records(r)
            self.assertEqual(lines[:2], self.DETACHED, r.stderr)
            self.assertRegex(lines[2], r"^INFO: --- BACKGROUND PID \d+ ---$")
            self.assertEqual(lines[3:], ["INFO: --- EXIT OK ---"])
            # Both files stay the running instance's.
            self.assertEqual(self.status(dev), "UPDATING\n")
            self.assertIsNone(self.update_state(dev))
            wait_until(lambda: dev.processes().count("updater") == 2, "the detached child")
        finally:
            dev.write("/tmp/release-rpm", "")
            first.join()
        self.assertExit(first.result, 0)
        self.assertRecordsInOrder(first.result, ["INFO: packages installed OK", "INFO: --- EXIT OK ---"])
        self.assertEqual(self.update_state(dev), "COMPLETE\n")
        # The child got the lock after the first run and refused to run on its REBOOTING.
        wait_until(lambda: dev.processes().count("updater") == 0, "the detached child's end")
        self.assertEqual(dev.read("/var/log/updater/lastlog").splitlines()[-2:], [
            "INFO: machine is rebooting after update, cannot start", "INFO: --- EXIT ERROR ---"])
        self.assertRebooted(dev)
        self.assertEqual(self.update_state(dev), "COMPLETE\n")
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))

    def test_interrupted_installation(self):
        # status before, exit status, records, status and update state afterwards
        cases = [
            ("UPDATING\n", 2, ["FATAL: a previous update was interrupted; SYSTEM MAY BE CORRUPTED! Aborting",
                               CORRUPTED_HELP, "INFO: --- EXIT FATAL ---"], "CORRUPTED\n", "CORRUPTED\n"),
            ("CORRUPTED\n", 2, ["FATAL: system is corrupted cannot update", CORRUPTED_HELP, "INFO: --- EXIT FATAL ---"],
             "CORRUPTED\n", None),
        ]
        for before, status, records, after, state in cases:
            with self.subTest(before):
                dev = self.device("base")
                dev.write(STATUS, before)
                r = self.background(dev)
                self.assertExit(r, status)
                self.assertEqual(self.records(r), records)
                self.assertEqual(self.status(dev), after)
                self.assertEqual(self.update_state(dev), state)
                self.assertEqual(dev.processes().count("updater"), 0)
                self.assertEqual(self.hook_calls(dev), [])


if __name__ == "__main__":
    unittest.main()
