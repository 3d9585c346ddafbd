"""Repository metadata as publishers make it, end to end with the real updater in a throwaway
device: an index that is older than the one accepted before (a replayed or frozen
repository) is refused, and so is one older than the repository's max-index-age.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from device import Device  # noqa: E402
from updatecase import config_text, serve_http  # noqa: E402

V = "1.8.2"
CACHE = "/var/cache/updater/base/"
DAY = 86400


def createrepo(directory, rpms, key, timestamp, *options):
    """A signed repository of the rpms whose data entries carry the given timestamp."""
    os.makedirs(directory, exist_ok=True)
    for rpm in rpms:
        shutil.copyfile(rpm, os.path.join(directory, os.path.basename(rpm)))
    subprocess.run(["createrepo_c", "--quiet", "--no-database", "--revision", str(timestamp),
                    "--set-timestamp-to-revision"] + list(options) + [directory], check=True)
    repomd = os.path.join(directory, "repodata", "repomd.xml")
    rpmfixtures.sign_file(repomd, key, output=repomd + ".asc")
    return directory


def publish(source, served):
    """Replaces what the server serves by source, as a mirror that syncs would."""
    shutil.rmtree(served, ignore_errors=True)
    shutil.copytree(source, served)


class MetadataRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.work = tempfile.mkdtemp(prefix="updater-metadata-test.")
        w = lambda *p: os.path.join(cls.work, *p)  # noqa: E731
        key = rpmfixtures.make_key(w("key"))
        installed = [rpmfixtures.build_rpm(w("installed"), "updater", V, provides=["updater-running = " + V]),
                     rpmfixtures.build_rpm(w("installed"), "alpha", "1.0")]
        cls.alpha2 = rpmfixtures.build_rpm(w("newer"), "alpha", "2.0")
        for path in installed + [cls.alpha2]:
            rpmfixtures.sign_rpm(path, key)
        cls.rpmdb = w("rpmdb")
        rpmfixtures.make_rpmdb(cls.rpmdb, installed, keys=[key])

        # Last week's signed repository, before alpha 2.0 was published, and today's.
        now = int(time.time())
        cls.previous = createrepo(w("previous"), installed, key, now - 7 * DAY)
        cls.current = createrepo(w("current"), installed + [cls.alpha2], key, now - DAY)
        key.close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def device(self, repository_attributes=""):
        dev = self.enterContext(Device())
        shutil.copytree(os.path.join(self.rpmdb, "var/lib/rpm"), dev.path("/var/lib/rpm"), dirs_exist_ok=True)
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater"):
            dev.mkdir(folder)
        dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)
        self.served = tempfile.mkdtemp(dir=self.work)
        location, _ = serve_http(dev, self.served, tempfile.mkdtemp(dir=self.work))
        conf = config_text(location, addons=False, release=False)
        dev.write("/etc/updater.conf", conf.replace('<repository id="base">',
                                                    '<repository id="base"%s>' % repository_attributes))
        return dev

    def check(self, dev):
        return dev.run(["updater", "--max-wait-time=-1", "--check-only"], timeout=120)

    def test_previous_signed_repository_served_after_the_current_one_is_refused(self):
        dev = self.device()
        publish(self.current, self.served)
        r = self.check(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())
        accepted = {name: dev.read(CACHE + name, binary=True) for name in dev.listdir(CACHE) if name != "packages"}

        # A stale mirror, or anyone on the plain-HTTP path, serves last week's signed index: it
        # would report no update for ever. It is refused, and the run says so.
        publish(self.previous, self.served)
        r = self.check(dev)
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stderr.splitlines()
        refusal = lines.index("ERROR: refusing repository index older than the last accepted one")
        self.assertEqual(lines[refusal + 1], "ERROR: could not update repository data", r.stderr)
        self.assertNotIn("INFO: --- 0 UPDATE(S) ---", lines)
        # The newer index, its signature and its primary list stay in the cache, unchanged.
        kept = {name: dev.read(CACHE + name, binary=True) for name in dev.listdir(CACHE) if name != "packages"}
        self.assertEqual(kept, accepted)

        # The cache alone still answers from the accepted index.
        r = dev.run(["updater", "--max-wait-time=-1", "--check-only", "--cache-only"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())

        # The current repository again, unchanged: the same timestamps are accepted.
        publish(self.current, self.served)
        r = self.check(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())

    def test_max_index_age_refuses_a_frozen_repository(self):
        # Published a day ago: within a limit of two days, beyond a limit of one.
        for days, refused in ((2, False), (1, True)):
            with self.subTest(days=days):
                dev = self.device(' max-index-age="%d"' % days)
                publish(self.current, self.served)
                r = self.check(dev)
                lines = r.stderr.splitlines()
                if refused:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("ERROR: refusing repository index older than 1 days", lines)
                    self.assertIn("ERROR: could not update repository data", lines)
                    self.assertFalse(dev.exists(CACHE + "repomd.xml"), dev.listdir(CACHE))
                else:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("INFO: --- 1 UPDATE(S) ---", lines)


if __name__ == "__main__":
    unittest.main()
