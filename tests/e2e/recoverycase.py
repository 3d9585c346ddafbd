"""Pieces of the installation-proof and recovery tests: packages that install files (so that
rpm -V has something to judge) and that can hold rpm inside a transaction, a device whose
state directories can sit on small ext4 file systems of their own, and the install journal
written by hand.

Installed: updater 1.8.2, device-base (for the scriptlets' shell), alpha 1.0, beta 1.0, addon-x 1.0 (an add-on), each with one file
below /opt/rt. The repository offers alpha, beta and addon-x 2.0: pass 1 installs alpha and
beta, pass 2 addon-x. Every %post of a 2.0 package counts its calls in /etc/rpm-posts; when
/etc/rpm-hold holds that count, it writes rpm's PID to /etc/rpm-held and waits while
/etc/rpm-hold exists: rpm is held inside its transaction, after the package's files and
header and before the rest.
"""
import hashlib
import os
import subprocess
import threading
import time

import rpmfixtures
from updatecase import VERSION, config_text

HOLD = "/etc/rpm-hold"
HELD = "/etc/rpm-held"
JOURNAL = "/var/lib/updater/install-journal"
CACHE_PACKAGES = "/var/cache/updater/base/packages"
NEW = ("alpha", "beta", "addon-x")

HOLD_SCRIPT = """\
n=$(( $(cat /etc/rpm-posts 2>/dev/null || echo 0) + 1 ))
echo $n > /etc/rpm-posts
if [ "$n" = "$(cat /etc/rpm-hold 2>/dev/null)" ]; then
    echo $PPID > /etc/rpm-held
    while [ -e /etc/rpm-hold ]; do sleep 0.05; done
fi
exit 0"""


def package_file(name, version):
    return {"/opt/rt/%s" % name: "%s %s\n" % (name, version) * 64}


class RecoveryFixtures:
    def __init__(self, work):
        self.key = rpmfixtures.make_key(os.path.join(work, "key"))
        self.other_key = rpmfixtures.make_key(os.path.join(work, "other-key"), name="Someone Else")
        self.installed = [rpmfixtures.build_rpm(os.path.join(work, "installed"), "updater", VERSION,
                                                provides=["updater-running = " + VERSION]),
                          # what the device's base system gives the scriptlets
                          rpmfixtures.build_rpm(os.path.join(work, "installed"), "device-base", "1.0",
                                                provides=["/bin/sh"])]
        for name in NEW:
            self.installed.append(rpmfixtures.build_rpm(os.path.join(work, "installed"), name, "1.0",
                                                        files=package_file(name, "1.0")))
        self.newer = {}
        for name in NEW:
            self.newer[name] = rpmfixtures.build_rpm(os.path.join(work, "newer"), name, "2.0",
                                                     files=package_file(name, "2.0"),
                                                     scripts={"post": HOLD_SCRIPT})
        for path in self.installed + list(self.newer.values()):
            rpmfixtures.sign_rpm(path, self.key)
        # alpha 2.0 as someone else signed it
        self.untrusted_alpha = rpmfixtures.build_rpm(os.path.join(work, "untrusted"), "alpha", "2.0",
                                                     files=package_file("alpha", "2.0 untrusted"))
        rpmfixtures.sign_rpm(self.untrusted_alpha, self.other_key)
        self.repos = {"base": os.path.join(work, "repos", "base")}
        rpmfixtures.make_repo(self.repos["base"], list(self.newer.values()) + self.installed[:2], key=self.key)
        self.rpmdb = os.path.join(work, "rpmdb")
        rpmfixtures.make_rpmdb(self.rpmdb, [], keys=[self.key])
        self.key.close()
        self.other_key.close()


def recovery_config(location, recovery):
    text = config_text(location, release=False)
    if recovery is not None:
        text = text.replace("</updater>", '<recovery enabled="%s"/>\n</updater>' % recovery)
    return text


def sha256(path):
    with open(path, "rb") as stream:
        return hashlib.sha256(stream.read()).hexdigest()


def journal_text(entries):
    """The journal of a pass: entries are (name, version, local file) of noarch packages of
    release 1, with the checksum of the file given."""
    lines = ["updater install journal 1"]
    files = []
    for name, version, path, digest in entries:
        lines.append("\t".join(["package", name, "0", version, "1", "noarch", "sha256", digest, path]))
        files.append(path)
    for arg in ["rpm", "--define=__nofsync nofsync", "-v", "-U"] + files:
        lines.append("arg\t" + arg)
    lines.append("end\t%d" % len(entries))
    return "\n".join(lines) + "\n"


class SmallDisk:
    """An ext4 of size_mb on a loop device mounted over a directory of the device, holding
    what the directory held. The loop device goes with the mount (autoclear)."""

    def __init__(self, dev, directory, size_mb=8):
        self.dev = dev
        self.directory = directory
        self.image = "/var/tmp/disk%s.img" % directory.replace("/", "-")
        saved = "/var/tmp/saved" + directory.replace("/", "-")
        script = ("set -e; truncate -s {size}M {img}; mkfs.ext4 -q -F -m 0 {img}; cp -a {d} {saved}; "
                  "mount -o loop,errors=remount-ro {img} {d}; cp -a {saved}/. {d}/; rm -rf {saved}; sync -f {d}; "
                  "findmnt -n -o SOURCE {d}").format(size=size_mb, img=self.image, d=directory, saved=saved)
        r = dev.run(["sh", "-c", script])
        if r.returncode != 0:
            raise RuntimeError("cannot make a small disk: " + r.stderr)
        self.loop = os.path.basename(r.stdout.strip())

    def fill(self):
        self.dev.run(["sh", "-c", "dd if=/dev/zero of=%s/filler bs=64k 2>/dev/null; sync" % self.directory],
                     settle=False)

    def free(self):
        self.dev.run(["rm", "-f", self.directory + "/filler"], settle=False)

    def fail(self):
        """An ext4 error: the file system turns read-only at once, open writers included."""
        with open("/sys/fs/ext4/%s/trigger_fs_error" % self.loop, "w") as stream:
            stream.write("1")

    def remount(self):
        """What the next boot does: the file system checked and mounted again."""
        script = ("set -e; umount {d}; e2fsck -p {img} >/dev/null || [ $? -le 2 ]; "
                  "mount -o loop,errors=remount-ro {img} {d}; findmnt -n -o SOURCE {d}").format(
                      d=self.directory, img=self.image)
        r = self.dev.run(["sh", "-c", script])
        if r.returncode != 0:
            raise RuntimeError("cannot mount the small disk again: " + r.stderr)
        self.loop = os.path.basename(r.stdout.strip())


def run_held(case, dev, args, post, while_held, timeout=60):
    """Runs the updater with rpm held at the post-th %post of the run; while_held(rpm_pid) is
    called then, and the hold is released after it. Returns the updater's result."""
    dev.write(HOLD, "%d\n" % post)
    dev.remove(HELD)
    result = {}
    runner = threading.Thread(target=lambda: result.update(r=case.updater(dev, *args, timeout=timeout)))
    runner.start()
    deadline = time.monotonic() + timeout
    while dev.read(HELD) is None or not dev.read(HELD).endswith("\n"):
        if time.monotonic() > deadline or not runner.is_alive():
            dev.remove(HOLD)
            runner.join()
            raise AssertionError("rpm was never held: %s" % (result["r"].stderr if "r" in result else ""))
        time.sleep(0.02)
    while_held(int(dev.read(HELD)))
    dev.remove(HOLD)
    runner.join()
    return result["r"]


def parent_pid(dev, pid):
    """The parent of a process of the device, by the device's own /proc."""
    stat = dev.read("/proc/%d/stat" % pid) or ""
    return int(stat.rsplit(")", 1)[1].split()[1]) if ")" in stat else 0


def power_cut(dev, rpm_pid):
    """Every process of the installation ends at once: the updater (rpm's parent) and rpm.
    Only named processes of the device are killed: a 0 or 1 would reach a whole process
    group or every process there is."""
    updater = parent_pid(dev, rpm_pid)
    if rpm_pid <= 1 or updater <= 1:
        raise AssertionError("no updater and rpm to cut off (%d, %d)" % (updater, rpm_pid))
    dev.run(["kill", "-KILL", str(updater), str(rpm_pid)], settle=False)
