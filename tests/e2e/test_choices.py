"""The resolver's choices where a device must get them right, end to end over HTTP: a name
installed in two architectures (one of them a real ELF library in both, where rpm's file
colors keep the builds apart), a split library that obsoletes such a name, renames that
the upgrade makes moot, `or` alternatives that conflict with the system, and a file that
only the repository's file lists name. Packages are built for the machine's architecture
and i686 by rpmbuild, indexed by createrepo_c, installed by rpm in a throwaway device.

For each case the update set is written in the test, and `dnf upgrade --assumeno` run on
the same device state (the same rpm database, the same repository) must choose the same
packages; then the real update must leave exactly the expected packages installed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from updatecase import INSTALLED, UpdateCase, requests_seen  # noqa: E402

HOST = os.uname().machine
UPDATER = dict(name="updater", **INSTALLED["updater"])
# The sections of dnf's transaction table that name packages it would install.
INSTALLING = ("Installing", "Upgrading", "Installing dependencies")


def _library(target):
    """A shared library with a soname, linked for target without any C library."""
    work = tempfile.mkdtemp(prefix="elf.")
    try:
        source = os.path.join(work, "multi.c")
        with open(source, "w") as stream:
            stream.write("int multi_answer(void) { return 42; }\n")
        output = os.path.join(work, "libmulti.so.1")
        subprocess.run(["clang", "--target=%s" % target, "-shared", "-nostdlib", "-fPIC",
                        "-Wl,-soname,libmulti.so.1", "-o", output, source], check=True)
        with open(output, "rb") as stream:
            return stream.read()
    finally:
        shutil.rmtree(work, True)


def _multi(version, arch, library):
    """The ELF library package: the library in the architecture's own folder, a note that
    both builds share."""
    folder = "/usr/lib64" if arch == HOST else "/usr/lib"
    return dict(name="multi", version=version, arch=arch, auto_provides=True,
                files={folder + "/libmulti.so.1": library, "/usr/share/multi/NOTE": "multi %s\n" % version})


def cases(lib64, lib32):
    return {
        # One update per installed architecture; neither build is erased for the other.
        "multilib": dict(
            installed=[UPDATER, dict(name="B", version="1", arch=HOST), dict(name="B", version="1", arch="i686")],
            repository=[dict(name="B", version="2", release="2", arch=HOST),
                        dict(name="B", version="2", release="2", arch="i686")],
            updates={"B-2-2." + HOST, "B-2-2.i686"},
            after={"B-2-2." + HOST, "B-2-2.i686"}),
        "multilib ELF": dict(
            installed=[UPDATER, _multi("1", HOST, lib64), _multi("1", "i686", lib32)],
            repository=[_multi("2", HOST, lib64), _multi("2", "i686", lib32)],
            updates={"multi-2-1." + HOST, "multi-2-1.i686"},
            after={"multi-2-1." + HOST, "multi-2-1.i686"}),
        # The tool's new build needs the split library; the library obsoletes the old tool in
        # both architectures and is taken in both.
        "split library": dict(
            installed=[UPDATER, dict(name="lz4", version="1", arch=HOST), dict(name="lz4", version="1", arch="i686")],
            repository=[dict(name="lz4", version="2", arch=HOST, requires=["liblz4-64"]),
                        dict(name="lz4-libs", version="2", arch=HOST, provides=["liblz4-64"],
                             obsoletes=["lz4 < 2"]),
                        dict(name="lz4-libs", version="2", arch="i686", provides=["liblz4-32"],
                             obsoletes=["lz4 < 2"])],
            updates={"lz4-2-1." + HOST, "lz4-libs-2-1." + HOST, "lz4-libs-2-1.i686"},
            # dnf lets the library's obsoletes take the tool's place in both architectures and
            # drops the tool, whose new build the obsoletes range does not reach
            dnf={"lz4-libs-2-1." + HOST, "lz4-libs-2-1.i686"},
            after={"lz4-2-1." + HOST, "lz4-libs-2-1." + HOST, "lz4-libs-2-1.i686"}),
        # Renames: taken only for what the run does not update past the obsoleted range.
        "rename moot": dict(
            installed=[UPDATER, dict(name="PackageA", version="1.0")],
            repository=[dict(name="PackageA", version="3.0"),
                        dict(name="PackageA-Obsoleter", version="1.0", obsoletes=["PackageA < 2.0"],
                             provides=["PackageA = 2.0"])],
            updates={"PackageA-3.0-1.noarch"},
            after={"PackageA-3.0-1.noarch"}),
        "rename, no newer build": dict(
            installed=[UPDATER, dict(name="PackageA", version="1.0")],
            repository=[dict(name="PackageA", version="1.0"),
                        dict(name="PackageA-Obsoleter", version="1.0", obsoletes=["PackageA < 2.0"],
                             provides=["PackageA = 2.0"])],
            updates={"PackageA-Obsoleter-1.0-1.noarch"},
            after={"PackageA-Obsoleter-1.0-1.noarch"}),
        "rename, target absent": dict(
            installed=[UPDATER, dict(name="PackageA", version="1.0")],
            repository=[dict(name="PackageA-Obsoleter", version="1.0", obsoletes=["PackageA < 2.0"],
                             provides=["PackageA = 2.0"])],
            updates={"PackageA-Obsoleter-1.0-1.noarch"},
            after={"PackageA-Obsoleter-1.0-1.noarch"}),
        # Alternatives that conflict with the system are passed over.
        "conflict with an installed package": dict(
            installed=[UPDATER, dict(name="sauce", version="1.0"), dict(name="dill", version="1.0"),
                       dict(name="water", version="1.0")],
            repository=[dict(name="sauce", version="2.0", requires=["(flour and ((milk or cream) if dill))"]),
                        dict(name="flour", version="1.0"), dict(name="milk", version="1.0", conflicts=["water"]),
                        dict(name="cream", version="1.0")],
            updates={"sauce-2.0-1.noarch", "flour-1.0-1.noarch", "cream-1.0-1.noarch"},
            after={"sauce-2.0-1.noarch", "flour-1.0-1.noarch", "cream-1.0-1.noarch", "dill-1.0-1.noarch",
                   "water-1.0-1.noarch"}),
        "conflict with a pulled package": dict(
            installed=[UPDATER, dict(name="soup", version="1.0")],
            repository=[dict(name="soup", version="2.0", requires=["(salt and (milk or cream))"]),
                        dict(name="salt", version="1.0", conflicts=["milk"]), dict(name="milk", version="1.0"),
                        dict(name="cream", version="1.0")],
            updates={"soup-2.0-1.noarch", "salt-1.0-1.noarch", "cream-1.0-1.noarch"},
            after={"soup-2.0-1.noarch", "salt-1.0-1.noarch", "cream-1.0-1.noarch"}),
        # A file that only the file lists name: they are fetched for it, and only then.
        "file lists": dict(
            installed=[UPDATER, dict(name="app", version="1.0")],
            repository=[dict(name="app", version="2.0", requires=["/usr/share/foo/data"]),
                        dict(name="foo-data", version="1.0", files={"/usr/share/foo/data": "data\n"})],
            updates={"app-2.0-1.noarch", "foo-data-1.0-1.noarch"},
            after={"app-2.0-1.noarch", "foo-data-1.0-1.noarch"}),
    }


# Devices whose update has no valid choice: dnf installs nothing, the updater reports the
# requirement it cannot meet and changes nothing.
BLOCKED = {
    # every alternative conflicts with an installed package
    "all alternatives conflict": dict(
        installed=[UPDATER, dict(name="sauce", version="1.0"), dict(name="dill", version="1.0"),
                   dict(name="water", version="1.0")],
        repository=[dict(name="sauce", version="2.0", requires=["(flour and ((milk or cream) if dill))"]),
                    dict(name="flour", version="1.0"), dict(name="milk", version="1.0", conflicts=["water"]),
                    dict(name="cream", version="1.0", conflicts=["water"])],
        unmet="(flour and ((milk or cream) if dill))"),
    # the only library the tool's update can have obsoletes the package of the other
    # architecture, which rpm would erase with nothing in its place
    "split library of one architecture": dict(
        installed=[UPDATER, dict(name="lz4", version="1", arch=HOST), dict(name="lz4", version="1", arch="i686")],
        repository=[dict(name="lz4", version="2", arch=HOST, requires=["liblz4-64"]),
                    dict(name="lz4-libs", version="2", arch=HOST, provides=["liblz4-64"], obsoletes=["lz4 < 2"])],
        unmet="liblz4-64"),
}


class Fixtures:
    """Per case a signed repository and a device database, built once."""

    def __init__(self, work):
        key = rpmfixtures.make_key(os.path.join(work, "key"))
        all_cases = cases(_library("%s-linux-gnu" % HOST), _library("i686-linux-gnu"))
        all_cases.update(BLOCKED)
        self.cases = {}
        self.repos = {}
        self.rpmdbs = {}
        for number, (case, packages) in enumerate(all_cases.items()):
            slug = "case%d" % number
            built = {}
            for side in ("installed", "repository"):
                built[side] = []
                for args in packages[side]:
                    args = dict(args)
                    name = args.pop("name")
                    outdir = os.path.join(work, slug, side, "%s-%s" % (name, args.get("arch", "noarch")))
                    path = rpmfixtures.build_rpm(outdir, name, **args)
                    rpmfixtures.sign_rpm(path, key)
                    built[side].append(path)
            self.repos[case] = os.path.join(work, slug, "repo")
            rpmfixtures.make_repo(self.repos[case], built["repository"], key=key)
            self.rpmdbs[case] = os.path.join(work, slug, "rpmdb")
            rpmfixtures.make_rpmdb(self.rpmdbs[case], built["installed"], keys=[key])
            self.cases[case] = {k: v for k, v in packages.items() if k in ("updates", "after", "dnf", "unmet")}
        key.close()
        # The file lists of the file case with other bytes of the same size: only their
        # checksum can tell.
        damaged = os.path.join(work, "damaged-file-lists")
        shutil.copytree(self.repos["file lists"], damaged)
        repodata = os.path.join(damaged, "repodata")
        self.damaged_lists = "repodata/" + next(n for n in os.listdir(repodata) if "filelists" in n)
        with open(os.path.join(damaged, self.damaged_lists), "r+b") as stream:
            stream.seek(-8, os.SEEK_END)
            stream.write(b"damaged!")
        self.repos["damaged file lists"] = damaged
        self.rpmdbs["damaged file lists"] = self.rpmdbs["file lists"]


@unittest.skipUnless(HOST == "x86_64", "the cases pair the machine's architecture with i686")
class Choices(UpdateCase):
    FIXTURES = Fixtures
    WORK_PREFIX = "updater-choices-test."

    @staticmethod
    def packages(dev):
        r = dev.run(["/usr/bin/rpm", "-qa", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\n"])
        return {line for line in r.stdout.splitlines()
                if not line.startswith("gpg-pubkey-") and not line.startswith("updater-")}

    def device_for(self, case):
        dev = self.device(case, http=True, rpmdb=self.fx.rpmdbs[case])
        location = re.search(r'<location href="([^"]+)"', dev.read("/etc/updater.conf")).group(1)
        dev.write("/etc/choices/choices.repo", "[choices]\nname=choices\nbaseurl=%s\nenabled=1\ngpgcheck=0\n"
                  "repo_gpgcheck=0\nmetadata_expire=0\n" % location)
        return dev

    def dnf_upgrade(self, dev):
        """What `dnf upgrade --assumeno` would install on the device, as NAME-VERSION-RELEASE.ARCH."""
        r = dev.run(["dnf", "--releasever=1", "--disableplugin=*", "--setopt=reposdir=/etc/choices",
                     "--setopt=cachedir=/var/cache/choices-dnf", "--setopt=install_weak_deps=0",
                     "--setopt=multilib_policy=best", "upgrade", "--assumeno"], timeout=300)
        self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)
        chosen = set()
        section = None
        for line in r.stdout.splitlines():
            fields = line.split()
            if line and not line.startswith(" "):
                # "Installing:", "Upgrading:", "Installing dependencies:", "Skipping packages ...:"
                section = line.rstrip(":") if line.endswith(":") else None
                continue
            # " NAME  ARCH  [EPOCH:]VERSION-RELEASE  choices  SIZE UNIT"
            if section in INSTALLING and len(fields) >= 5 and fields[3] == "choices":
                evr = fields[2].split(":")[-1]
                chosen.add("%s-%s.%s" % (fields[0], evr, fields[1]))
        return chosen, r.stdout

    def updater_updates(self, result):
        lines = [line for line in self.records(result)]
        marker = [i for i, line in enumerate(lines) if re.match(r"INFO: need to update \(\d+ packages\):", line)]
        self.assertTrue(marker, result.stderr)
        found = set()
        for line in lines[marker[0] + 1:]:
            if not line.startswith("INFO: \t"):
                break
            found.add(line[len("INFO: \t"):].removesuffix(".rpm"))
        return found

    def test_each_choice_agrees_with_dnf_and_installs(self):
        for case, want in self.fx.cases.items():
            if "updates" not in want:
                continue
            with self.subTest(case=case):
                dev = self.device_for(case)
                chosen, listing = self.dnf_upgrade(dev)
                self.assertEqual(chosen, want.get("dnf", want["updates"]), listing)
                # dnf reads every data file of the index: the updater's requests come after.
                seen = len(requests_seen(self.request_log))
                if case == "file lists":
                    # The check lists the same set; the run after it reads the cached copy.
                    check = self.updater(dev, "--check-only")
                    self.assertExit(check, 0)
                    self.assertEqual(self.updater_updates(check), want["updates"], check.stderr)
                r = self.updater(dev)
                self.assertExit(r, 0)
                self.assertEqual(self.updater_updates(r), want["updates"], r.stderr)
                self.assertRecordsInOrder(r, ["INFO: packages installed OK", "INFO: --- EXIT OK ---"])
                self.assertEqual(self.packages(dev), want["after"], r.stderr)
                if case == "multilib ELF":
                    # rpm keeps the two builds apart by the colors of their ELF files
                    q = dev.run(["/usr/bin/rpm", "-q", "--qf", "[%{FILENAMES} %{FILECOLORS}\\n]", "multi"])
                    self.assertEqual(sorted(set(q.stdout.splitlines())),
                                     ["/usr/lib/libmulti.so.1 1", "/usr/lib64/libmulti.so.1 2",
                                      "/usr/share/multi/NOTE 0"], q.stdout + q.stderr)
                # The file lists are fetched for a file that only they name, only then, and
                # once: the cached copy serves the next run.
                requests = requests_seen(self.request_log)[seen:]
                fetched = [path for path in requests if "filelists" in path]
                self.assertEqual(len(fetched), 1 if case == "file lists" else 0, requests)
                dev.close()

    def test_without_a_valid_choice_the_requirement_is_unmet_and_nothing_changes(self):
        for case in BLOCKED:
            with self.subTest(case=case):
                dev = self.device_for(case)
                before = self.packages(dev)
                chosen, listing = self.dnf_upgrade(dev)
                self.assertEqual(chosen, set(), listing)
                r = self.updater(dev)
                self.assertExit(r, 1)
                self.assertRecordsInOrder(r, ["ERROR: unsatisfied non-file dependencies:",
                                              "ERROR: \t" + self.fx.cases[case]["unmet"], "ERROR: cannot update"])
                self.assertEqual(self.packages(dev), before)
                self.assertNoReboot(dev)
                dev.close()

    def test_file_lists_that_fail_their_checksum_end_the_run_as_a_bad_primary_list(self):
        dev = self.device_for("damaged file lists")
        before = self.packages(dev)
        r = self.updater(dev)
        self.assertExit(r, 1)
        href = self.fx.damaged_lists
        self.assertRecordsInOrder(r, [
            "WARNING: invalid checksum on '%s'; retrying with bypass of http caches" % href,
            "ERROR: invalid checksum on '%s'" % href, "ERROR: failed getting repository resource '%s'" % href,
            "ERROR: could not update repository data", "INFO: --- EXIT ERROR ---"])
        self.assertNoRecord(r, "INFO: downloading 2 packages")
        self.assertEqual(self.packages(dev), before)
        self.assertNoReboot(dev)


if __name__ == "__main__":
    unittest.main()
