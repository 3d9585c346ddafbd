#!/usr/bin/env python3
"""Kill campaign: real updates in throwaway devices, cut off by SIGKILL at chosen moments of
every stage, then the device's next boot, which must find a consistent device.

Each iteration starts from the installed device of updatecase (updater 1.8.2, the release
package, alpha, beta, the add-ons, all at 1.0) and a signed repository over HTTP on the
device's loopback offering five newer packages (two installing passes). A run is killed the
way a power cut would end it: every process of the device is stopped and then killed at
once (the updater, rpm, the hook, gpgv). The cut is made inside the device by a helper that
the stand-in or kill point reporting the stage's start sets off, so a busy machine does not
move the moment. The next boot resets a REBOOTING status as the
device's start-up does (after one run proves the updater refuses to start on it), and the
updater runs again; sometimes that run is killed too.

Stages, and what makes each last long enough to be hit on purpose:
  index download     every block of repomd.xml, its signature and the primary list is held
  signature check    gpgv is a stand-in that waits before the real gpgv; or every open of a
                     downloaded package (checksum, signature) is held
  package download   every block written into a package's ".tmp" file is held
  download hook      the hook waits before it answers
  test pass          rpm --test of a --test run, at its own pace
  install pass       rpm -U at its own pace
  post hook          the postupdate hook waits
  status writes      each step of replacing the status or update-state file is held
  reboot request     telinit waits; or from its end to the end of the process (shutdown
                     started, REBOOTING written), each step of that status write held
The holds come from stand-ins in the device (hook, gpgv, rpm, telinit, shutdown wrap the
real programs and report when they start and end) and from killpoints.c, preloaded into the
updater. The moment of the kill is drawn uniformly over the stage's length measured in a
calibration run, after the stage's start was reported; the kill is judged on everything
reported before the cut stopped the device.

Variants of the first run of an iteration: the normal repository; a full status disk (a
tmpfs of its own over /var/lib/updater, filled up; freed at the next boot); a server giving
an impostor alpha (same name and version, a good signature, other content: only the
repository checksum tells); a repository whose alpha is signed by a key the device does not
trust. The next boot always finds the good repository, indexed after the others.

Checks after every kill and run:
  - the status file holds exactly one valid name and a newline;
  - a kill while rpm installed leaves UPDATING, and the next start ends in CORRUPTED
    (status and update state, exit status 2), and so does every later start, never COMPLETE;
  - after any other kill the next runs complete the update: exit status 0, every newer
    package installed, update state COMPLETE;
  - after that run no ".tmp" file, no temporary status file and no package is left in the
    cache or the status folder;
  - every installed package is one of the genuine, trusted packages (its header digest and
    signature), never the impostor or the untrusted one.

Command line: killcampaign.py --kills N [--workers W] [--seed S] [--report FILE] [--verbose]
(scripts/killtest N wraps it). Exit status 0 when every check held.
"""
import argparse
import collections
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rpmfixtures  # noqa: E402
from device import CALLS_DIR, DEVICE_PATH, Device  # noqa: E402
from updatecase import INSTALLED, NEWER, REPOS, Fixtures, config_text, serve_http, shared_fixtures  # noqa: E402

STATUS = "/var/lib/updater/status"
UPDATE_STATE = "/var/lib/updater/update-state"
STATUS_NAMES = ("READY", "DELAYING", "ANALYZING", "DOWNLOADING", "TESTING", "UPDATING", "PKGSDONE",
                "CORRUPTED", "REBOOTING")
MARKS = "/var/log/killtest/marks"
CONTROL = "/etc/killtest"
SHIM = "/usr/local/lib/killtest/killpoints.so"
CUT_PROGRAM = "/usr/local/lib/killtest/cut"
REAL_STANDINS = "/usr/local/lib/killtest/real"
HOLD_MS = 30        # each held moment inside the updater
STANDIN_HOLD = 0.15  # seconds a held stand-in waits before the real program

NEW_PACKAGES = ["alpha", "beta", "qel-release", "addon-x", "gamma"]


def _is_rpm(detail):
    return detail.endswith(".rpm") or detail.endswith(".rpm.tmp")


def _match(event, detail=None, test=None):
    def matcher(e, d):
        return e == event and (detail is None or d == detail) and (test is None or test(d))
    return matcher


# Stage name -> start matcher, end matcher (None: until the process ends), the holds inside
# the updater, the held stand-ins, the mode of the run, and whether a full status disk or a
# bad repository can still reach it.
STAGES = {
    "index download": dict(aim=("fetch-begin", "other"), start=_match("fetch-begin", test=lambda d: not _is_rpm(d)),
                           end=_match("fetch-end", test=lambda d: not _is_rpm(d)), holds="fetch"),
    "signature check": dict(aim=("begin-gpgv", "*"), start=_match("begin-gpgv"), end=_match("end-gpgv"), standins=("gpgv",)),
    "package check": dict(aim=("verify", "*"), start=_match("verify"), end=None, holds="verify", report_as="signature check"),
    "package download": dict(aim=("fetch-begin", "rpm"), start=_match("fetch-begin", test=_is_rpm), end=_match("fetch-end", test=_is_rpm),
                             holds="fetch"),
    "download hook": dict(aim=("begin-hook", "download"), start=_match("begin-hook", "download"), end=_match("end-hook", "download"),
                          standins=("hook",)),
    "test pass": dict(aim=("begin-rpm", "test"), start=_match("begin-rpm", "test"), end=_match("end-rpm"), standins=("rpm",), mode="test"),
    "install pass": dict(aim=("begin-rpm", "install"), start=_match("begin-rpm", "install"), end=_match("end-rpm")),
    "post hook": dict(aim=("begin-hook", "postupdate"), start=_match("begin-hook", "postupdate"), end=_match("end-hook", "postupdate"),
                      standins=("hook",)),
    "status writes": dict(aim=("state-create", "*"), start=_match("state-create"), end=_match("state-renamed"), holds="state"),
    "reboot request": dict(aim=("begin-telinit", "*"), start=_match("begin-telinit"), end=_match("end-telinit"), standins=("telinit",)),
    # from the end of telinit to the end of the process: shutdown is started, REBOOTING written
    "reboot started": dict(aim=("end-telinit", "*"), start=_match("end-telinit"), end="exit", holds="state", report_as="reboot request"),
    # With recovery on, the start after an interrupted installation: its hook, and its rpm
    # finishing the journal's transaction.
    "recovery": dict(aim=("begin-rpm", "recover"), start=_match("begin-rpm", "recover"), end=_match("end-rpm"),
                     recovery=True),
    "recover hook": dict(aim=("begin-hook", "recover"), start=_match("begin-hook", "recover"),
                         end=_match("end-hook", "recover"), standins=("hook",), recovery=True, report_as="recovery"),
}
# The stages every run can reach, and those only a start after an interrupted installation can.
RUN_STAGES = [name for name, plan in STAGES.items() if not plan.get("recovery")]
RECOVERY_STAGES = [name for name, plan in STAGES.items() if plan.get("recovery")]
# What a first run that cannot install (full status disk, bad repository) can still reach.
EARLY_STAGES = ("index download", "signature check", "package check", "package download", "download hook",
                "status writes")
VARIANTS = {"normal": 12, "full status disk": 2, "impostor package": 2, "untrusted signer": 2,
            "full rpm disk": 1, "read-only rpm disk": 1}
# The rpm database on a small disk of its own that fills, or turns read-only by an ext4 error,
# while rpm installs: rpm fails inside its transaction on its own (and exits 0 all the same).
RPM_DISK_MB = 8
FILL_RPM_DISK = CONTROL + "/fill-rpm-disk"

STANDIN = """#!/bin/sh
# Kill campaign stand-in: reports when %(name)s starts and ends, waits when told to, and
# starts the power cut when the kill is aimed at this report.
aim() {
    [ -f %(control)s/plan ] || return 0
    read event filter occurrence delay < %(control)s/plan
    [ "$event" = "$1" ] || return 0
    [ "$filter" = "*" ] || [ "$filter" = "$2" ] || return 0
    seen=$(awk -v e="$1" -v f="$filter" '$2 == e && (f == "*" || $3 == f)' %(marks)s | wc -l)
    if [ "$seen" = "$occurrence" ]; then %(cut)s "$delay" </dev/null >/dev/null 2>&1 & fi
}
detail=%(detail)s
echo "$$@$(date +%%s.%%N) begin-%(name)s $detail" >> %(marks)s
aim begin-%(name)s "$detail"
if [ -f %(control)s/hold-%(name)s ]; then sleep "$(cat %(control)s/hold-%(name)s)"; fi
%(real)s
status=$?
echo "$$@$(date +%%s.%%N) end-%(name)s $detail" >> %(marks)s
aim end-%(name)s "$detail"
exit $status
"""

# The power cut, from inside the device: after the delay every process of the device but
# its init stops at once; then the cut is reported and all of them are killed.
CUT = """#!/bin/sh
sleep "$1"
kill -STOP -1
echo "$$@$(date +%%s.%%N) power-cut" >> %(marks)s
kill -KILL -1
"""
# A real power cut loses what was written but never flushed: the device's processes are only
# stopped here; the host then copies the disks as they are (without the page cache of the
# device's file systems), kills the processes, and the next boot mounts the copies.
POWER_CUT = """#!/bin/sh
sleep "$1"
kill -STOP -1
echo "$$@$(date +%%s.%%N) power-cut" >> %(marks)s
"""
POWER_FILES = "/opt/powercut"   # where the packages of the power-cut mode install their files
# The device's writable state on disks of their own in power-cut mode: ext4 file systems on
# loop devices whose backing files are what survives a cut.
POWER_DISKS = ("/var/lib/updater", "/var/cache/updater", "/var/lib/rpm", POWER_FILES)
POWER_DISK_MB = 24


class Failure(Exception):
    """A check that did not hold; kind names the check."""

    def __init__(self, message, kind="fault"):
        super().__init__(message)
        self.kind = kind


# A kill between the creation of a temporary status (or update-state) file and its rename
# leaves that file behind until the next start removes it; one still there after that run is
# reported as this kind of failure.
LEFTOVER_STATE_TEMP = "temporary state file left"


def _power_cut(dev):
    """Stops and then kills every process of the device at once, as a power cut would end
    them; only the device's own init (the holder) stays."""
    own = os.readlink("/proc/%d/ns/pid" % dev._pid)
    killed = set()
    # A process forked while the others were being stopped is found in the next round.
    while True:
        victims = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == dev._pid or int(entry) in killed:
                continue
            try:
                if os.readlink("/proc/%s/ns/pid" % entry) == own:
                    victims.append(int(entry))
            except OSError:
                pass
        if not victims:
            return len(killed)
        for sig in (signal.SIGSTOP, signal.SIGKILL):
            for pid in victims:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
        killed.update(victims)


class Run:
    """One updater run: its exit status, records, reported events and the kill, if any."""

    def __init__(self):
        self.returncode = None
        self.stderr = ""
        self.events = []        # (time, pid, event, detail)
        self.killed = False
        self.kill_time = None
        self.exit_time = None
        self.in_stage = None    # at the kill: the stage had started and not ended
        self.rpm_installing = False

    def count(self, matcher, until=None):
        return sum(1 for t, _p, e, d in self.events if matcher(e, d) and (until is None or t <= until))

    def times(self, matcher):
        return [t for t, _p, e, d in self.events if matcher(e, d)]


class Worker:
    """One device with its repository server, reused from iteration to iteration."""

    def __init__(self, campaign, index):
        self.campaign = campaign
        self.fx = campaign.fx
        self.index = index
        self.work = tempfile.mkdtemp(prefix="worker%d." % index, dir=campaign.work)
        self.served = os.path.join(self.work, "served")
        self.dev = Device()
        self.dev.start()
        self._serve("normal")
        self.url, _log = serve_http(self.dev, self.served, os.path.join(self.work, "server"))
        self._install()
        self.tmpfs = False
        self.rpm_disk = None
        self.rpm_disk_error = None   # (delay, sysfs trigger) of the read-only rpm disk
        self.rpm_disk_mounts = 0     # how often the rpm disk was mounted again
        self.disks = {}   # directory -> backing file, in power-cut mode

    def close(self):
        self.dev.close()

    # ------------------------------------------------------------------ the device

    def _serve(self, variant):
        target = self.campaign.repo_for[variant]
        link = self.served + ".new"
        os.symlink(target, link)
        os.replace(link, self.served)

    def _install(self):
        dev = self.dev
        with open(self.campaign.shim, "rb") as stream:
            dev.write(SHIM, stream.read(), mode=0o755)
        dev.write(CUT_PROGRAM, (POWER_CUT if self.campaign.power_cut else CUT) % dict(marks=MARKS), mode=0o755)
        dev.mkdir(CONTROL)
        dev.mkdir(os.path.dirname(MARKS))
        config = config_text(self.url)
        if self.campaign.recovery:
            config = config.replace("</updater>", '<recovery enabled="true"/>\n</updater>')
        dev.write("/etc/updater.conf", config)
        real = {
            "gpgv": ('"$@"', '/usr/bin/gpgv "$@"'),
            "rpm": ('$(case " $* " in *" --test "*) echo test;; *" --replacepkgs "*) echo recover;; '
                    '*" -U "*) echo install;; *) echo query;; esac)',
                    # the full rpm disk fills a moment after rpm starts to install
                    'case "$detail" in install) [ -f %(fill)s ] && (sleep "$(cat %(fill)s)"; rm -f %(fill)s; '
                    'dd if=/dev/zero of=/var/lib/rpm/filler bs=64k) </dev/null >/dev/null 2>&1 & ;; esac; '
                    '/usr/bin/rpm "$@"'
                    % dict(fill=FILL_RPM_DISK)),
            "hook": ('"$1"', "true"),
            "telinit": ('"$@"', REAL_STANDINS + '/telinit "$@"'),
            "shutdown": ('"$@"', REAL_STANDINS + '/shutdown "$@"'),
        }
        for name, (detail, program) in real.items():
            text = STANDIN % dict(name=name, detail=detail, marks=MARKS, control=CONTROL, real=program,
                                  cut=CUT_PROGRAM)
            if name == "hook":
                dev.write("/usr/lib/updater/hook", text, mode=0o755)
            elif name in ("gpgv", "rpm"):
                dev.write("/usr/local/bin/" + name, text, mode=0o755)
            else:
                # The device's own stand-in records the call; it keeps its name.
                dev.write(REAL_STANDINS + "/" + name, dev.read("/usr/local/sbin/" + name, binary=True), mode=0o755)
                dev.write("/usr/local/sbin/" + name, text, mode=0o755)

    def reset(self):
        """The installed device of a fresh iteration."""
        dev = self.dev
        self._unmount_status_disk()
        self._unmount_rpm_disk()
        self._unmount_power_disks()
        dev.remove(FILL_RPM_DISK)
        # A shutdown stand-in the last run started may still be recording its call.
        dev._settle()
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater", CALLS_DIR):
            for attempt in range(20):
                try:
                    dev.remove(folder)
                    break
                except OSError:
                    # a straggler wrote into it while it was removed: once more
                    if attempt == 19:
                        raise
                    time.sleep(0.05)
            dev.mkdir(folder)
        dev.remove("/var/lib/rpm")
        shutil.copytree(os.path.join(self.campaign.rpmdb, "var/lib/rpm"), dev.path("/var/lib/rpm"))
        if self.campaign.power_cut:
            dev.remove(POWER_FILES)
            dev.mkdir(POWER_FILES)
        dev.write(STATUS, "READY\n")
        self._serve("normal")
        if self.campaign.power_cut:
            self._make_power_disks()

    def _mount(self, *argv):
        subprocess.run(self.dev._enter("-m") + list(argv), check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def fill_status_disk(self):
        """/var/lib/updater on a tiny disk of its own, with the files it had, filled up."""
        dev = self.dev
        saved = {name: dev.read("/var/lib/updater/" + name, binary=True) for name in dev.listdir("/var/lib/updater")}
        # a page beside the status files for the install journal of a pass
        self._mount("mount", "-t", "tmpfs", "-o", "size=32k,nr_inodes=64", "tmpfs",
                    os.path.join(dev.directory, "root", "var/lib/updater"))
        self.tmpfs = True
        for name, data in saved.items():
            dev.write("/var/lib/updater/" + name, data)
        try:
            with open(dev.path("/var/lib/updater/filler"), "wb") as stream:
                while True:
                    stream.write(b"\0" * 1024)
                    stream.flush()
        except OSError:
            pass

    def rpm_disk_failing(self, delay, fill):
        """/var/lib/rpm on a small ext4 of its own (a loop device) that fills (or else turns
        read-only) delay seconds after the installing rpm starts."""
        target = os.path.join(self.dev.directory, "root", "var/lib/rpm")
        self.rpm_disk = os.path.join(self.work, "rpm-disk.img")
        subprocess.run(["truncate", "-s", "%dM" % RPM_DISK_MB, self.rpm_disk], check=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", self.rpm_disk], check=True)
        saved = os.path.join(self.work, "rpm-saved")
        shutil.rmtree(saved, ignore_errors=True)
        shutil.copytree(self.dev.path("/var/lib/rpm"), saved)
        self._mount("mount", "-o", "loop,errors=remount-ro", self.rpm_disk, target)
        shutil.copytree(saved, self.dev.path("/var/lib/rpm"), dirs_exist_ok=True)
        os.sync()
        if fill:
            self.dev.write(FILL_RPM_DISK, "%.3f\n" % delay)
        else:
            # the ext4 error comes from outside: the device's /sys is its own
            source = subprocess.run(self.dev._enter("-m") + ["findmnt", "-n", "-o", "SOURCE", target], check=True,
                                    stdout=subprocess.PIPE, text=True).stdout.strip()
            self.rpm_disk_error = (delay, "/sys/fs/ext4/%s/trigger_fs_error" % os.path.basename(source))

    def _fail_rpm_disk(self, trigger, mount):
        # only the mount the run started with: the next boot may have mounted the disk again
        with self.campaign.lock:
            if mount == self.rpm_disk_mounts:
                with open(trigger, "w") as stream:
                    stream.write("1")

    def free_rpm_disk(self):
        """The next boot: the filler gone, a disk that turned read-only checked and mounted again."""
        if self.rpm_disk:
            self.dev.remove(FILL_RPM_DISK)
            self.dev.remove("/var/lib/rpm/filler")
            self.rpm_disk_error = None
            target = os.path.join(self.dev.directory, "root", "var/lib/rpm")
            with self.campaign.lock:
                self.rpm_disk_mounts += 1
            self._mount("umount", target)
            subprocess.run(["e2fsck", "-p", self.rpm_disk], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self._mount("mount", "-o", "loop,errors=remount-ro", self.rpm_disk, target)

    def _unmount_rpm_disk(self):
        if self.rpm_disk:
            with self.campaign.lock:
                self.rpm_disk_mounts += 1
            self._mount("umount", os.path.join(self.dev.directory, "root", "var/lib/rpm"))
            os.remove(self.rpm_disk)
            self.rpm_disk = None

    # ------------------------------------------------------------------ power-cut disks

    def _target(self, directory):
        return os.path.join(self.dev.directory, "root", directory.lstrip("/"))

    def _make_power_disks(self):
        """Every directory of POWER_DISKS moves onto an ext4 of its own, with what it holds,
        flushed: the state a cut starts from is on the disks."""
        for index, directory in enumerate(POWER_DISKS):
            image = os.path.join(self.work, "disk%d.img" % index)
            subprocess.run(["truncate", "-s", "%dM" % POWER_DISK_MB, image], check=True)
            subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", image], check=True)
            saved = os.path.join(self.work, "saved%d" % index)
            shutil.rmtree(saved, ignore_errors=True)
            shutil.copytree(self.dev.path(directory), saved, symlinks=True)
            self._mount("mount", "-o", "loop,errors=remount-ro", image, self._target(directory))
            shutil.copytree(saved, self.dev.path(directory), symlinks=True, dirs_exist_ok=True)
            shutil.rmtree(saved)
            self.disks[directory] = image
        os.sync()

    def _unmount_power_disks(self):
        for directory in self.disks:
            self._mount("umount", self._target(directory))
        self.disks = {}

    def snapshot_disks(self):
        """What the disks hold at the cut, while the device's processes are stopped."""
        for image in self.disks.values():
            subprocess.run(["cp", "--sparse=always", image, image + ".cut"], check=True)

    def boot_after_cut(self):
        """The next boot: the disks as the cut left them, checked and mounted again. Returns
        the file systems e2fsck had to repair."""
        repaired = []
        for directory, image in self.disks.items():
            self._mount("umount", self._target(directory))
            os.replace(image + ".cut", image)
            check = subprocess.run(["e2fsck", "-p", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
            if check.returncode >= 4:
                check = subprocess.run(["e2fsck", "-fy", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True)
            if check.returncode >= 4:
                raise Failure("e2fsck cannot repair the disk of %s:\n%s" % (directory, check.stdout), "disk")
            if check.returncode != 0:
                repaired.append(directory)
            self._mount("mount", "-o", "loop,errors=remount-ro", image, self._target(directory))
        return repaired

    def free_status_disk(self):
        if self.tmpfs:
            self.dev.remove("/var/lib/updater/filler")

    def _unmount_status_disk(self):
        if self.tmpfs:
            self._mount("umount", os.path.join(self.dev.directory, "root", "var/lib/updater"))
            self.tmpfs = False

    # ------------------------------------------------------------------ running

    def run(self, args=(), stage=None, occurrence=1, delay=0.0, timeout=120):
        """Runs the updater; with a stage, the device is cut off `delay` seconds after the
        stage's `occurrence`-th start was reported (if the run gets there). The stand-ins and
        the preloaded kill points start the cut themselves, inside the device."""
        dev = self.dev
        plan = STAGES.get(stage, {})
        dev.write(MARKS, "")
        for name in ("hook", "gpgv", "rpm", "telinit"):
            path = CONTROL + "/hold-" + name
            if name in plan.get("standins", ()):
                dev.write(path, "%.3f\n" % STANDIN_HOLD)
            else:
                dev.remove(path)
        if stage:
            dev.write(CONTROL + "/plan", "%s %s %d %.4f\n" % (plan["aim"] + (occurrence, delay)))
        else:
            dev.remove(CONTROL + "/plan")
        env = {"PATH": DEVICE_PATH, "HOME": "/root", "LANG": "C", "LD_PRELOAD": SHIM, "KILLTEST_MARKS": MARKS,
               "KILLTEST_PLAN": CONTROL + "/plan", "KILLTEST_CUT": CUT_PROGRAM}
        if plan.get("holds"):
            env.update(KILLTEST_HOLD=plan["holds"], KILLTEST_HOLD_MS=str(HOLD_MS))
        argv = ["updater", "--max-wait-time=-1"] + list(args)
        command = dev._enter("-m", "-n", "-p") + [
            "chroot", os.path.join(dev.directory, "root"), "/usr/bin/env", "-i", "-C", "/"] + [
            "%s=%s" % item for item in env.items()] + argv
        run = Run()
        errors = tempfile.TemporaryFile(dir=self.work)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        marks = dev.path(MARKS)
        position = 0
        deadline = time.time() + timeout
        with open(marks, "rb") as stream:
            while True:
                ended = process.poll() is not None
                now = time.time()
                stream.seek(position)
                block = stream.read()
                complete = block.rfind(b"\n") + 1
                position += complete
                for line in block[:complete].decode(errors="replace").splitlines():
                    parts = line.split(" ", 2)
                    if len(parts) >= 2:
                        # the device's own clock of the moment: the stage lengths do not depend
                        # on how often this loop reads
                        pid, _, stamp = parts[0].partition("@")
                        try:
                            when = float(stamp)
                        except ValueError:
                            when = now
                        run.events.append((when, pid, parts[1], parts[2] if len(parts) > 2 else ""))
                        if parts[1] == "begin-rpm" and parts[2:] == ["install"] and self.rpm_disk_error:
                            delay, trigger = self.rpm_disk_error
                            self.rpm_disk_error = None
                            threading.Timer(delay, self._fail_rpm_disk, (trigger, self.rpm_disk_mounts)).start()
                        if parts[1] == "power-cut" and not run.killed:
                            run.killed = True
                            if self.campaign.power_cut:
                                # the processes are stopped: the disks hold what a cut keeps
                                self.snapshot_disks()
                                _power_cut(dev)
                if ended:
                    run.exit_time = now
                    break
                if run.killed:
                    # nsenter stops itself when its child is stopped; it must go on to reap it
                    process.send_signal(signal.SIGCONT)
                if now > deadline:
                    processes = dev.processes()
                    _power_cut(dev)
                    process.send_signal(signal.SIGCONT)
                    process.wait()
                    errors.seek(0)
                    raise Failure("the updater did not end within %d seconds (processes %s, events %s):\n%s"
                                  % (timeout, processes, run.events[-8:], errors.read().decode(errors="replace")))
                time.sleep(0.002)
        process.wait()
        # What the run left running in the device ends with it, above all a cut whose moment
        # came after the run had ended: it must not hit the next run.
        _power_cut(dev)
        errors.seek(0)
        run.stderr = errors.read().decode(errors="replace")
        errors.close()
        run.returncode = process.returncode
        if run.killed:
            self._judge_stage(run, plan, occurrence)
        return run

    @staticmethod
    def _judge_stage(run, plan, occurrence):
        """Judges the kill on everything the device reported before the cut stopped it."""
        cut = [i for i, (_t, _p, e, _d) in enumerate(run.events) if e == "power-cut"][0]
        before = run.events[:cut]
        starts = [i for i, (_t, _p, e, d) in enumerate(before) if plan["start"](e, d)]
        if len(starts) < occurrence:
            run.in_stage = False
        elif plan["end"] is None:
            # held inside the updater: nothing else may have been reported since
            run.in_stage = starts[occurrence - 1] == len(before) - 1
        elif plan["end"] == "exit":
            run.in_stage = True
        else:
            run.in_stage = sum(1 for _t, _p, e, d in before if plan["end"](e, d)) < occurrence
        run.rpm_installing = _rpm_installing(before)

    # ------------------------------------------------------------------ reading the device

    def status(self):
        return self.dev.read(STATUS)

    def journal(self):
        return self.dev.exists("/var/lib/updater/install-journal")

    def update_state(self):
        return self.dev.read(UPDATE_STATE)

    def installed(self):
        r = self.dev.run(["/usr/bin/rpm", "-qa", "--qf", "%{NAME} %{VERSION} %{SIGMD5} %{RSAHEADER:pgpsig}\\n"])
        # an rpm database that cannot be read proves nothing, least of all an empty device
        if r.returncode != 0 or r.stderr.strip():
            raise Failure("rpm -qa failed (%s): %s" % (r.returncode, r.stderr.strip()), "rpm database unreadable")
        return sorted(line for line in r.stdout.splitlines() if not line.startswith("gpg-pubkey "))

    def verify(self):
        """rpm -V of the updated packages: its complaints, empty when every file is intact."""
        r = self.dev.run(["/usr/bin/rpm", "-V"] + NEW_PACKAGES)
        return "" if r.returncode == 0 and not r.stdout else (r.stdout + r.stderr).strip() or "exit %d" % r.returncode

    def leftovers(self):
        found = []
        for top in ("/var/cache/updater", "/var/lib/updater", "/var/log/updater"):
            base = self.dev.path(top)
            for folder, _dirs, files in os.walk(base):
                for name in files:
                    path = os.path.join(folder, name)[len(base) - len(top):]
                    if name.endswith(".tmp") or re.match(r"^(status|update-state)\..{6}$", name):
                        found.append(path)
                    elif re.match(r"^(last-run\.json|install-journal|recovery-failures)\..{6}$", name):
                        # the temporary files of the run report and of the journal
                        found.append(path)
                    elif path in ("/var/lib/updater/install-journal", "/var/lib/updater/recovery-failures"):
                        # a completed update has nothing left to finish
                        found.append(path)
                    elif top == "/var/log/updater" and name != "lastlog":
                        found.append(path)
                    elif "/packages/" in path or "/partial/" in path:
                        found.append(path)
        return found


def _rpm_installing(events):
    """True when an installing rpm had started and not ended by the time of the kill."""
    open_rpms = {}
    for _t, pid, event, detail in events:
        if event == "begin-rpm":
            open_rpms[pid] = detail
        elif event == "end-rpm":
            open_rpms.pop(pid, None)
    return "install" in open_rpms.values()


class Campaign:
    def __init__(self, kills, workers=1, seed=None, verbose=False, work=None, recovery=False, power_cut=False):
        self.target_kills = kills
        self.recovery = recovery or power_cut
        self.power_cut = power_cut
        self.repaired = collections.Counter()   # disks e2fsck repaired after a cut
        self.cuts = 0
        self.unreadable_after_cut = 0
        self.workers = workers
        self.seed = seed if seed is not None else random.randrange(1 << 30)
        self.verbose = verbose
        self.own_work = work is None
        self.work = work or tempfile.mkdtemp(prefix="updater-killtest.")
        self.lock = threading.Lock()
        self.kills = 0
        self.iterations = 0
        self.missed = 0
        self.per_stage = collections.OrderedDict((name, collections.Counter()) for name in STAGES
                                                 if "report_as" not in STAGES[name]
                                                 and (self.recovery or not STAGES[name].get("recovery")))
        self.status_at_kill = collections.Counter()
        self.outcomes = collections.Counter()
        self.variants = collections.Counter()
        self.failures = []
        self.rpm_failures = 0   # runs whose rpm failed inside its transaction on its own
        self.windows = {}
        self.aimed = collections.Counter()
        self.started = time.monotonic()

    # ------------------------------------------------------------------ fixtures

    def prepare(self):
        fixtures = os.path.join(self.work, "fixtures")
        self.fx = shared_fixtures(Fixtures, fixtures)
        key = rpmfixtures.load_key(os.path.join(fixtures, "key"))
        # Same name, version and signer as the genuine alpha 2.0, other content.
        impostor = rpmfixtures.build_rpm(os.path.join(self.work, "impostor"), "alpha", "2.0",
                                         summary="An impostor of alpha")
        rpmfixtures.sign_rpm(impostor, key)
        # The good repository is indexed after the untrusted one: a device that accepted that
        # index refuses an older one.
        good = os.path.join(self.work, "repos", "good")
        shutil.copytree(self.fx.repos["full"], good, ignore=shutil.ignore_patterns("repodata"))
        rpmfixtures.make_repo(good, key=key, copy=False)
        self.rpmdb = self.fx.rpmdb
        installed, newer = self.fx.installed, [self.fx.newer[k] for k in NEW_PACKAGES]
        if self.power_cut:
            good, installed, newer = self._packages_with_files(key)
        key.close()
        bad = os.path.join(self.work, "repos", "impostor")
        shutil.copytree(good, bad)
        shutil.copyfile(impostor, os.path.join(bad, os.path.basename(impostor)))
        self.repo_for = {"normal": good, "full status disk": good, "impostor package": bad,
                         "untrusted signer": self.fx.repos["untrusted-signer"], "full rpm disk": good,
                         "read-only rpm disk": good}
        self.genuine = set(self._query(newer + installed))
        self.expected_final = sorted(self._query(newer + [
            p for p in installed if os.path.basename(p).startswith("updater-")]))
        self.shim = os.path.join(self.work, "killpoints.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", self.shim, os.path.join(HERE, "killpoints.c"), "-ldl"],
                       check=True)

    def _packages_with_files(self, key):
        """The packages of the power-cut mode install a file each below POWER_FILES, which is
        on a disk of its own: what a cut does to the installed files shows in rpm -V. Returns
        their repository, the installed packages (in the device's database) and the newer ones."""
        work = os.path.join(self.work, "with-files")
        built = {}
        for folder, table, names in (("installed", INSTALLED, list(INSTALLED)), ("newer", NEWER, NEW_PACKAGES)):
            built[folder] = []
            for key_name in names:
                args = dict(table[key_name])
                name = args.pop("name", key_name)
                if name in NEW_PACKAGES:
                    args["files"] = {"%s/%s" % (POWER_FILES, name): ("%s %s\n" % (name, args["version"])) * 512}
                path = rpmfixtures.build_rpm(os.path.join(work, folder), name, **args)
                rpmfixtures.sign_rpm(path, key)
                built[folder].append(path)
        repo = os.path.join(work, "repo")
        rpmfixtures.make_repo(repo, built["newer"] + [p for p in built["installed"]
                                                      if os.path.basename(p).startswith("updater-")], key=key)
        self.rpmdb = os.path.join(work, "rpmdb")
        rpmfixtures.make_rpmdb(self.rpmdb, built["installed"], keys=[key])
        return repo, built["installed"], built["newer"]

    def _query(self, paths):
        # a database of our own: the machine's is never opened
        out = subprocess.run(["rpm", "--dbpath", os.path.join(self.work, "querydb"), "-qp", "--nosignature", "--qf",
                              "%{NAME} %{VERSION} %{SIGMD5} %{RSAHEADER:pgpsig}\\n"] + list(paths),
                             check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             env=dict(os.environ, LC_ALL="C")).stdout
        return out.splitlines()

    def calibrate(self, worker):
        """Measures how long every occurrence of every stage lasts, with its holds."""
        for name, plan in STAGES.items():
            if plan.get("recovery") and not self.recovery:
                continue
            worker.reset()
            if plan.get("recovery"):
                # the recovery follows a cut at the start of the installing rpm
                worker.run(stage="install pass", occurrence=1, delay=0.0)
            run = worker.run(["--test"] if plan.get("mode") == "test" else [], stage=name, occurrence=1 << 30)
            if run.returncode != 0:
                raise Failure("calibration run for %s failed (%s):\n%s" % (name, run.returncode, run.stderr))
            starts = run.times(plan["start"])
            if plan["end"] is None:
                ends = [t + HOLD_MS / 1000.0 for t in starts]
            elif plan["end"] == "exit":
                ends = [run.exit_time] * len(starts)
            else:
                ends = run.times(plan["end"])
            windows = [max(0.005, end - start) for start, end in zip(starts, ends)]
            if not windows:
                raise Failure("calibration run never reached %s:\n%s\n%s" % (name, run.stderr, run.events))
            self.windows[name] = windows

    # ------------------------------------------------------------------ scheduling

    def _next_stage(self, allowed, rng):
        """The reachable stage aimed at least so far: the kills spread evenly."""
        with self.lock:
            stage = min((self.aimed[s], rng.random(), s) for s in allowed)[2]
            self.aimed[stage] += 1
            return stage

    def _take_iteration(self):
        with self.lock:
            if self.kills >= self.target_kills:
                return None
            self.iterations += 1
            return self.iterations

    # ------------------------------------------------------------------ one iteration

    def _kill_run(self, worker, stage, rng, args=()):
        plan = STAGES[stage]
        windows = self.windows[stage]
        occurrence = rng.randrange(len(windows)) + 1
        delay = rng.uniform(0, windows[occurrence - 1])
        if plan.get("mode") == "test":
            args = ["--test"] + list(args)
        run = worker.run(args, stage=stage, occurrence=occurrence, delay=delay)
        return run, occurrence

    def _record_kill(self, stage, run, status):
        report = STAGES[stage].get("report_as", stage)
        with self.lock:
            self.kills += 1
            row = self.per_stage[report]
            row["kills"] += 1
            row["in stage" if run.in_stage else "past stage"] += 1
            row["status " + (status or "").strip()] += 1
            self.status_at_kill[(status or "").strip()] += 1

    def _check_status(self, worker, when):
        status = worker.status()
        if status is None or status.rstrip("\n") not in STATUS_NAMES or status.count("\n") != 1 \
                or not status.endswith("\n"):
            raise Failure("%s: status file holds %r" % (when, status))
        return status.rstrip("\n")

    def _check_genuine(self, worker, when):
        strangers = [line for line in worker.installed() if line not in self.genuine]
        if strangers:
            raise Failure("%s: installed packages that failed their checks: %s" % (when, strangers))

    def iteration(self, worker, number):
        rng = random.Random("%d-%d" % (self.seed, number))
        # power cuts: the small disks of the variants would sit over the mode's disks, and
        # its packages are others than the bad repositories offer
        names = [name for name in VARIANTS if not self.power_cut or name == "normal"]
        variant = rng.choices(names, weights=[VARIANTS[n] for n in names])[0]
        # The first iterations go through every variant once.
        if number <= len(names):
            variant = names[number - 1]
        first = variant
        with self.lock:
            self.variants[variant] += 1
        worker.reset()
        worker._serve(variant)
        if variant == "full status disk":
            worker.fill_status_disk()
        if variant in ("full rpm disk", "read-only rpm disk"):
            worker.rpm_disk_failing(rng.uniform(0, self.windows["install pass"][0]), variant == "full rpm disk")
        log = []
        kills = 0
        while True:
            # with recovery on, a start after an interrupted installation recovers it first
            interrupted = self.recovery and (worker.status() in ("UPDATING\n", "CORRUPTED\n") or worker.journal())
            if not log:
                stage = self._next_stage(RUN_STAGES if variant == "normal" else list(EARLY_STAGES), rng)
            elif kills < 3 and interrupted and rng.random() < 0.6:
                # the recovery is reached only from here: most such starts are aimed at it
                stage = self._next_stage(RECOVERY_STAGES, rng)
            elif kills < 3 and rng.random() < 0.4:
                stage = self._next_stage(RUN_STAGES, rng)
            else:
                stage = None
            if stage is None:
                run = worker.run()
                log.append(("run", run.returncode))
            else:
                run, occurrence = self._kill_run(worker, stage, rng)
                log.append((stage, occurrence, "killed" if run.killed else "not reached", run.returncode))
            when = "iteration %d (%s) after %s" % (number, first, log)
            # the filler is the disk's fault, not the device's: gone before the device is read
            worker.free_rpm_disk()
            if run.killed and self.power_cut:
                repaired = worker.boot_after_cut()
                with self.lock:
                    self.cuts += 1
                    self.repaired.update(repaired)
            status = self._check_status(worker, when)
            try:
                self._check_genuine(worker, when)
            except Failure as failure:
                # after a real cut the database may need the recovery's rebuild; the next
                # run must then complete all the same
                if not (self.power_cut and run.killed and failure.kind == "rpm database unreadable"):
                    raise
                with self.lock:
                    self.unreadable_after_cut += 1
            if run.killed and stage is None:
                raise Failure("%s: a run nobody aimed at was cut off" % when)
            if run.killed:
                kills += 1
                self._record_kill(stage, run, status)
                if run.rpm_installing and status != "UPDATING":
                    raise Failure("%s: rpm was installing at the kill but the status is %s" % (when, status))
            elif stage is not None:
                with self.lock:
                    self.missed += 1
            bad_first_run = variant != "normal"
            rpm_failed_alone = "ERROR: rpm database does not show the installation of: " in run.stderr
            if rpm_failed_alone:
                with self.lock:
                    self.rpm_failures += 1
            # The next boot: a disk cleaned up, a repository mended, REBOOTING reset.
            worker.free_status_disk()
            worker._serve("normal")
            variant = "normal"
            if status == "REBOOTING":
                refused = worker.run()
                if refused.returncode != 1 or "INFO: machine is rebooting after update, cannot start" \
                        not in refused.stderr or worker.status() != "REBOOTING\n":
                    raise Failure("%s: a REBOOTING status did not refuse the start (%s):\n%s"
                                  % (when, refused.returncode, refused.stderr))
                worker.dev.write(STATUS, "READY\n")
            # Without recovery a journal beside a status other than these is judged by the next
            # start from the database: dropped when rpm never started, or ended with every
            # package proven; refused when the transaction was left half done.
            if not self.recovery and worker.journal() and status not in ("UPDATING", "CORRUPTED", "READY"):
                probe = worker.run()
                log.append(("run", probe.returncode))
                when = "iteration %d (%s) after %s" % (number, first, log)
                status = self._check_status(worker, when)
                if probe.returncode != 2:
                    run, stage, bad_first_run = probe, None, False
            # Without recovery an interrupted installation, or a half-done transaction that
            # keeps its journal (beside READY, or a lost status file), leaves the device
            # refusing every start.
            if not self.recovery and (status in ("UPDATING", "CORRUPTED") or worker.journal()):
                self._check_corrupted(worker, when)
                outcome = "corrupted (killed while rpm installed)" if status == "UPDATING" and run.killed \
                    else "corrupted (rpm failed half way)"
                break
            if self.recovery and status == "CORRUPTED" and not run.killed:
                raise Failure("%s: the device is CORRUPTED with recovery on:\n%s" % (when, run.stderr))
            # A run that was to be killed in a test pass installs nothing when it is not.
            tested = stage is not None and STAGES[stage].get("mode") == "test"
            if not run.killed and not tested and not (bad_first_run and run.returncode != 0):
                self._check_complete(worker, run, when)
                outcome = "completed"
                break
        with self.lock:
            self.outcomes[outcome] += 1
        if self.verbose:
            sys.stderr.write("%s -> %s\n" % (when, outcome))

    def _check_corrupted(self, worker, when):
        refusal = "FATAL: system is corrupted cannot update" if worker.status() == "CORRUPTED\n" \
            else "FATAL: a previous update was interrupted; SYSTEM MAY BE CORRUPTED! Aborting"
        first = worker.run()
        if first.returncode != 2 or refusal not in first.stderr:
            raise Failure("%s: the interrupted installation did not stop the next start (%s):\n%s"
                          % (when, first.returncode, first.stderr))
        for attempt in range(2):
            if worker.status() != "CORRUPTED\n" or worker.update_state() != "CORRUPTED\n":
                raise Failure("%s: after the interrupted installation status %r, update state %r"
                              % (when, worker.status(), worker.update_state()))
            if attempt == 0:
                later = worker.run()
                if later.returncode != 2 or "FATAL: system is corrupted cannot update" not in later.stderr:
                    raise Failure("%s: a corrupted device started an update (%s):\n%s"
                                  % (when, later.returncode, later.stderr))
        self._check_genuine(worker, when)

    def _check_complete(self, worker, run, when):
        if run.returncode != 0:
            raise Failure("%s: the next run failed (%s):\n%s" % (when, run.returncode, run.stderr))
        if worker.installed() != self.expected_final:
            raise Failure("%s: the update is not complete: %s" % (when, worker.installed()))
        if worker.update_state() != "COMPLETE\n":
            raise Failure("%s: update state %r after the update" % (when, worker.update_state()))
        complaints = worker.verify()
        if complaints:
            raise Failure("%s: rpm -V of the updated packages: %s" % (when, complaints))
        left = worker.leftovers()
        others = [path for path in left if not re.search(r"/(status|update-state)\.[^/]{6}$", path)]
        if others:
            raise Failure("%s: files left behind by the kill: %s" % (when, others))
        if left:
            raise Failure("%s: temporary state files left behind by the kill: %s" % (when, left),
                          LEFTOVER_STATE_TEMP)

    # ------------------------------------------------------------------ the whole campaign

    def _work(self, worker):
        while True:
            number = self._take_iteration()
            if number is None:
                return
            try:
                self.iteration(worker, number)
            except Failure as failure:
                with self.lock:
                    self.failures.append((failure.kind, str(failure)))
                    self.outcomes["failed: " + failure.kind] += 1
                if self.verbose:
                    sys.stderr.write("FAILED: %s\n" % failure)

    def run(self):
        self.prepare()
        workers = []
        try:
            for index in range(self.workers):
                workers.append(Worker(self, index))
            self.calibrate(workers[0])
            threads = [threading.Thread(target=self._work, args=(w,)) for w in workers]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            for worker in workers:
                worker.close()
        return not self.failures

    def cleanup(self):
        if self.own_work:
            shutil.rmtree(self.work, ignore_errors=True)

    def report(self):
        minutes = (time.monotonic() - self.started) / 60
        lines = ["kill campaign: %d kills in %d iterations (%d aimed kills the run never reached), "
                 "%d workers, seed %d, %.1f minutes, recovery %s%s" % (
                     self.kills, self.iterations, self.missed, self.workers, self.seed, minutes,
                     "on" if self.recovery else "off", ", power cuts" if self.power_cut else ""),
                 "", "%-18s %6s %9s  %s" % ("stage", "kills", "in stage", "status left by the kill")]
        for name, row in self.per_stage.items():
            statuses = ", ".join("%s %d" % (k[7:], v) for k, v in sorted(row.items()) if k.startswith("status "))
            lines.append("%-18s %6d %9d  %s" % (name, row["kills"], row["in stage"], statuses))
        lines += ["", "first runs: " + ", ".join("%s %d" % item for item in sorted(self.variants.items())),
                  "outcomes: " + ", ".join("%s %d" % item for item in sorted(self.outcomes.items())),
                  "runs whose rpm failed inside its transaction on its own (full or read-only rpm disk): %d"
                  % self.rpm_failures]
        if self.power_cut:
            lines += ["power cuts: %d; disks e2fsck repaired: %s; rpm database unreadable after a cut: %d" % (
                self.cuts, ", ".join("%s %d" % item for item in sorted(self.repaired.items())) or "none",
                self.unreadable_after_cut)]
        if self.failures:
            lines += ["", "FAILURES (%d):" % len(self.failures)] + ["%s: %s" % f for f in self.failures[:20]]
        return "\n".join(lines) + "\n"

    def summary(self):
        return {"kills": self.kills, "iterations": self.iterations, "missed": self.missed, "seed": self.seed,
                "per_stage": {k: dict(v) for k, v in self.per_stage.items()},
                "status_at_kill": dict(self.status_at_kill), "outcomes": dict(self.outcomes),
                "variants": dict(self.variants), "rpm_failures": self.rpm_failures, "cuts": self.cuts,
                "repaired": dict(self.repaired), "unreadable_after_cut": self.unreadable_after_cut,
                "failures": self.failures}


def main(argv=None):
    parser = argparse.ArgumentParser(description="Kill campaign across real updates in device sandboxes.")
    parser.add_argument("--kills", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--report", help="also write the figures as JSON to this file")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--recovery", action="store_true",
                        help="devices recover an interrupted installation at the next start")
    parser.add_argument("--power-cut", action="store_true",
                        help="real power cuts: the state lives on disks whose unflushed writes are lost (implies "
                             "--recovery)")
    args = parser.parse_args(argv)
    if not Device.supported():
        sys.stderr.write("killcampaign: no device sandbox on this machine\n")
        return 2
    campaign = Campaign(args.kills, args.workers, args.seed, args.verbose, recovery=args.recovery,
                        power_cut=args.power_cut)
    try:
        ok = campaign.run()
    finally:
        sys.stdout.write(campaign.report())
        if args.report:
            with open(args.report, "w") as stream:
                json.dump(campaign.summary(), stream, indent=1)
        campaign.cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
