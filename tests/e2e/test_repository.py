"""The repository end to end: the real updater in a throwaway device reads signed rpm-md
repositories made by createrepo_c (file: and HTTP), keeps its cache, works from the cache
alone, and stays inside its cache directory and away from entities whatever a signed but
hostile repository names.
"""
import gzip
import hashlib
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from device import Device  # noqa: E402
from updatecase import config_text, requests_seen, serve_http  # noqa: E402

V = "1.8.2"
CACHE = "/var/cache/updater/base/"
COMMON = "http://linux.duke.edu/metadata/common"


def sha256(path, decompress=False):
    opener = gzip.open if decompress else open
    with opener(path, "rb") as stream:
        return hashlib.sha256(stream.read()).hexdigest()


def package_xml(name, version, location, checksum, arch="noarch"):
    return ('<package type="rpm"><name>%s</name><arch>%s</arch><version epoch="0" ver="%s" rel="1"/>'
            '<checksum type="sha256" pkgid="YES">%s</checksum><location href="%s"/>'
            '<format><rpm:provides><rpm:entry name="%s" flags="EQ" epoch="0" ver="%s" rel="1"/>'
            '</rpm:provides></format></package>\n' % (name, arch, version, checksum, location, name, version))


def write_signed_repo(directory, primary_text, key, doctype=""):
    """A repository with a hand-written primary list and an index signed by key."""
    os.makedirs(os.path.join(directory, "repodata"), exist_ok=True)
    primary = os.path.join(directory, "repodata", "primary.xml.gz")
    with gzip.GzipFile(primary, "wb", mtime=0) as stream:
        stream.write(primary_text.encode())
    index = ('<?xml version="1.0" encoding="UTF-8"?>\n%s<repomd xmlns="http://linux.duke.edu/metadata/repo">'
             '<revision>1</revision><data type="primary"><checksum type="sha256">%s</checksum>'
             '<open-checksum type="sha256">%s</open-checksum><location href="repodata/primary.xml.gz"/>'
             '<timestamp>1700000000</timestamp><size>%d</size></data></repomd>\n'
             % (doctype, sha256(primary), sha256(primary, True), os.path.getsize(primary)))
    repomd = os.path.join(directory, "repodata", "repomd.xml")
    with open(repomd, "w") as stream:
        stream.write(index)
    key.sign_detached(repomd, output=repomd + ".asc")


def tree(root):
    """Every path below root (directories with a trailing "/")."""
    found = set()
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for name in dirs:
            found.add(os.path.normpath(os.path.join(rel, name)) + "/")
        for name in files:
            found.add(os.path.normpath(os.path.join(rel, name)))
    return found


class RepositoryRuns(unittest.TestCase):
    # One test entry: the cases share a key and packages made and signed for them.
    SHARED_SET_UP = True

    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.work = tempfile.mkdtemp(prefix="updater-repository-test.")
        w = lambda *p: os.path.join(cls.work, *p)  # noqa: E731
        cls.key = rpmfixtures.make_key(w("key"))
        installed = [rpmfixtures.build_rpm(w("installed"), "updater", V, provides=["updater-running = " + V]),
                     rpmfixtures.build_rpm(w("installed"), "alpha", "1.0"),
                     rpmfixtures.build_rpm(w("installed"), "beta", "1.0")]
        cls.alpha2 = rpmfixtures.build_rpm(w("newer"), "alpha", "2.0")
        beta2 = rpmfixtures.build_rpm(w("newer"), "beta", "2.0")
        for path in installed + [cls.alpha2, beta2]:
            rpmfixtures.sign_rpm(path, cls.key)
        cls.rpmdb = w("rpmdb")
        rpmfixtures.make_rpmdb(cls.rpmdb, installed, keys=[cls.key])
        cls.plain = w("plain")
        rpmfixtures.make_repo(cls.plain, installed + [cls.alpha2], key=cls.key)

        # Signed, and hostile: the locations climb out of the repository or name directories.
        cls.hostile = w("hostile", "srv")
        os.makedirs(os.path.join(cls.hostile, "repo"))
        os.makedirs(os.path.join(cls.hostile, "escape"))
        shutil.copy(cls.alpha2, os.path.join(cls.hostile, "escape"))
        shutil.copy(beta2, os.path.join(cls.hostile, "repo"))
        packages = (package_xml("alpha", "2.0", "../escape/alpha-2.0-1.noarch.rpm", sha256(cls.alpha2)) +
                    package_xml("beta", "2.0", "beta-2.0-1.noarch.rpm/..", sha256(beta2)) +
                    package_xml("zeta", "1.0", "sub/", sha256(beta2)))
        write_signed_repo(os.path.join(cls.hostile, "repo"),
                          '<?xml version="1.0"?>\n<metadata xmlns="%s" xmlns:rpm="http://linux.duke.edu/'
                          'metadata/rpm" packages="3">\n%s</metadata>\n' % (COMMON, packages), cls.key)

        # Signed, with a package whose requirement nests 100,000 deep.
        cls.deep = w("deep")
        os.makedirs(cls.deep)
        shutil.copy(cls.alpha2, cls.deep)
        shutil.copy(beta2, cls.deep)
        deep = package_xml("alpha", "2.0", "alpha-2.0-1.noarch.rpm", sha256(cls.alpha2)).replace(
            "</rpm:provides>", '</rpm:provides><rpm:requires><rpm:entry name="%s"/></rpm:requires>'
            % ("(" * 100000 + "beta" + ")" * 100000))
        write_signed_repo(cls.deep, '<?xml version="1.0"?>\n<metadata xmlns="%s" xmlns:rpm="http://linux.duke.edu/'
                          'metadata/rpm" packages="2">\n%s</metadata>\n'
                          % (COMMON, deep + package_xml("beta", "2.0", "beta-2.0-1.noarch.rpm", sha256(beta2))), cls.key)

        # Signed, with an entity that names a local file.
        cls.secret = w("secret.txt")
        with open(cls.secret, "w") as stream:
            stream.write("SECRET-CONTENT\n")
        cls.entity = w("entity")
        write_signed_repo(cls.entity, '<?xml version="1.0"?>\n<!DOCTYPE metadata [<!ENTITY x SYSTEM "file://%s">]>'
                          '<metadata xmlns="%s"><package type="rpm"><name>&x;</name></package></metadata>\n'
                          % ("/srv/secret.txt", COMMON), cls.key,
                          doctype='<!DOCTYPE repomd [<!ENTITY x SYSTEM "file:///srv/secret.txt">]>\n')
        cls.key.close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def device(self, location, source=None, target="/srv/repo"):
        dev = self.enterContext(Device())
        shutil.copytree(os.path.join(self.rpmdb, "var/lib/rpm"), dev.path("/var/lib/rpm"), dirs_exist_ok=True)
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater"):
            dev.mkdir(folder)
        if source:
            dev.mkdir(target)
            dev.bind_file(source, target)
        dev.write("/etc/updater.conf", config_text(location, addons=False, release=False))
        dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)
        return dev

    def run_updater(self, dev, *args):
        return dev.run(["updater", "--max-wait-time=-1"] + list(args), timeout=120)

    def test_file_repository_then_cache_only(self):
        dev = self.device("/srv/repo", self.plain)
        r = self.run_updater(dev, "--check-only")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())
        primary = [n for n in dev.listdir(CACHE) if n.endswith("-primary.xml.gz")]
        self.assertEqual(len(primary), 1, dev.listdir(CACHE))
        for name in ("repomd.xml", "repomd.xml.asc"):
            with open(os.path.join(self.plain, "repodata", name), "rb") as stream:
                self.assertEqual(dev.read(CACHE + name, binary=True), stream.read())

        # The repository goes away; the cache alone still answers.
        dev.write("/etc/updater.conf", config_text("/srv/nowhere", addons=False, release=False))
        r = self.run_updater(dev, "--check-only", "--cache-only")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())

    def test_http_repository_reuses_cached_primary(self):
        dev = self.device("")
        location, log = serve_http(dev, self.plain, tempfile.mkdtemp(dir=self.work))
        dev.write("/etc/updater.conf", config_text(location, addons=False, release=False))
        for _ in range(2):
            r = self.run_updater(dev, "--check-only")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())
        seen = requests_seen(log)
        primary = [p for p in seen if p.endswith("-primary.xml.gz")]
        # The index and its signature twice, the primary list once: the cached copy is valid.
        self.assertEqual([p for p in seen if "repomd" in p], ["/repodata/repomd.xml", "/repodata/repomd.xml.asc"] * 2)
        self.assertEqual(len(primary), 1, seen)

    def test_hostile_locations_stay_in_the_cache(self):
        dev = self.device("/srv/repo")
        dev.mkdir("/srv")
        dev.bind_file(self.hostile, "/srv")
        before = tree(dev.upper("/"))
        r = self.run_updater(dev)
        # The one package left, alpha, lies outside the repository: it is never read, so
        # its pass fails and nothing is installed.
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stderr.splitlines()
        self.assertIn("WARNING: skipping package 'beta' with unsafe location 'beta-2.0-1.noarch.rpm/..'", lines)
        self.assertIn("WARNING: skipping package 'zeta' with unsafe location 'sub/'", lines)
        self.assertIn("INFO: --- 1 UPDATE(S) ---", lines)
        self.assertIn("ERROR: refusing '../escape/alpha-2.0-1.noarch.rpm': it lies outside the repository", lines)
        self.assertIn("ERROR: failed downloading packages", lines)
        installed = dev.run(["/usr/bin/rpm", "-q", "alpha", "beta"]).stdout.split()
        self.assertEqual(installed, ["alpha-1.0-1.noarch", "beta-1.0-1.noarch"])
        # The repository side is untouched, and whatever else the run wrote lies where a run writes.
        self.assertEqual(tree(self.hostile), {"repo/", "escape/", "repo/repodata/", "repo/beta-2.0-1.noarch.rpm",
                                              "escape/alpha-2.0-1.noarch.rpm", "repo/repodata/primary.xml.gz",
                                              "repo/repodata/repomd.xml", "repo/repodata/repomd.xml.asc"})
        self.assertEqual(dev.calls("shutdown"), [])
        allowed = ("var/cache/updater/", "var/lib/updater/", "var/lib/rpm/", "var/log/", "run/", "var/lock",
                   "tmp/", "var/tmp/", "var/lib/device-sandbox/")
        added = sorted(p for p in tree(dev.upper("/")) - before if not p.startswith(allowed))
        self.assertEqual(added, [])

    def test_rich_dependency_nested_deep_is_unmet_and_crashes_nothing(self):
        dev = self.device("/srv/repo", self.deep)
        for run in range(2):
            r = self.run_updater(dev, "--check-only", "--log-level", "debug")
            self.assertGreaterEqual(r.returncode, 0, r.stderr[-2000:])
            self.assertIn("INFO: --- EXIT", r.stderr)
            self.assertTrue(any(line.startswith("DEBUG: cannot read rich dependency '((((") and
                                line.endswith("...' (nested deeper than 256 levels)") for line in r.stderr.splitlines()))
        # alpha's requirement is unmet: the update installs beta alone.
        r = self.run_updater(dev)
        self.assertGreaterEqual(r.returncode, 0, r.stderr[-2000:])
        installed = dev.run(["/usr/bin/rpm", "-q", "alpha"]).stdout.split()
        self.assertEqual(installed, ["alpha-1.0-1.noarch"])

    def test_entity_in_signed_index_is_refused(self):
        dev = self.device("/srv/repo")
        dev.mkdir("/srv")
        dev.mkdir("/srv/repo")
        dev.bind_file(self.entity, "/srv/repo")
        shutil.copy(self.secret, dev.path("/srv/secret.txt"))
        r = self.run_updater(dev, "--check-only")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("ERROR: failed parsing repository metadata from 'repodata/repomd.xml'", r.stderr.splitlines())
        self.assertNotIn("SECRET-CONTENT", r.stderr + r.stdout)


if __name__ == "__main__":
    unittest.main()
