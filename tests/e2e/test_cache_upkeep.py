"""A repository cache on a small flash, end to end: each new index leaves only the files it
names (no old primary lists, no temporary files of interrupted downloads), and packages
that cannot fit are refused before a single package request reaches the server."""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from test_faults import CACHE, PACKAGES, FaultCase, pages  # noqa: E402
from updatecase import STATUS, UPDATE_STATE, UpdateCase, config_text, requests_seen, serve_http  # noqa: E402

REPO_CACHE = CACHE + "/base"


class Revisions(UpdateCase):
    def test_thirty_revisions_leave_one_primary_list(self):
        dev = self.device("base")
        # A copy of the repository that the test publishes again and again; the server
        # serves whatever is there at each request.
        root = os.path.join(tempfile.mkdtemp(dir=self.work), "repo")
        shutil.copytree(self.fx.repos["base"], root)
        location, log = serve_http(dev, root, tempfile.mkdtemp(dir=self.work))
        dev.write("/etc/updater.conf", config_text(location))
        rpms = [os.path.join(root, name) for name in os.listdir(root) if name.endswith(".rpm")]
        # What other parts of the updater keep in the repository cache stays.
        dev.mkdir(REPO_CACHE + "/partial")
        dev.write(REPO_CACHE + "/partial/alpha-2.0-1.noarch.rpm", "partial")
        primaries = set()
        for revision in range(30):
            if revision in (0, 17):
                # what an interrupted run leaves behind
                dev.write(REPO_CACHE + "/repomd.xml.tmp", "cut")
                dev.write(REPO_CACHE + "/%d-primary.xml.gz.tmp" % revision, "cut")
            # A new file time of one package gives a new primary list with a new name.
            stamp = time.time() - 3600 + revision
            os.utime(rpms[revision % len(rpms)], (stamp, stamp))
            rpmfixtures.make_repo(root, key=self.fx.key, copy=False)
            primary = [n for n in os.listdir(os.path.join(root, "repodata")) if n.endswith("-primary.xml.gz")]
            primaries.update(primary)
            with self.subTest(revision=revision):
                r = self.updater(dev, "--check-only")
                self.assertExit(r, 0)
                self.assertEqual(sorted(dev.listdir(REPO_CACHE)),
                                 sorted(["index-mark", "partial", "repomd.xml", "repomd.xml.asc", "repomd.xml.validators"] +
                                        primary))
        self.assertEqual(len(primaries), 30)
        self.assertEqual(dev.listdir(REPO_CACHE + "/partial"), ["alpha-2.0-1.noarch.rpm"])
        # every revision's primary list was fetched once, and only once
        self.assertEqual(len([p for p in requests_seen(log) if p.endswith("-primary.xml.gz")]), 30)


class SpaceCheck(FaultCase):
    def test_packages_that_cannot_fit_are_never_requested(self):
        _, index = self.repo_file(r"repomd\.xml")
        _, signature = self.repo_file(r"repomd\.xml\.asc")
        _, primary = self.repo_file(r".*-primary\.xml\.gz")
        repo = self.fx.repos[self.REPO]
        needed = sum(os.path.getsize(os.path.join(repo, name))
                     for name in ("alpha-2.0-1.noarch.rpm", "beta-2.0-1.noarch.rpm"))
        dev = self.fault_device({})
        dev.write(STATUS, "READY\n")
        dev.write(UPDATE_STATE, "AVAILABLE\n")
        # Room for the metadata and a page less than both packages.
        page = os.sysconf("SC_PAGE_SIZE")
        size = (pages(index) + pages(signature) + pages(primary) + pages(needed) - 1) * page
        dev.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=755" % size, "tmpfs", CACHE], check=True)
        r, _ = self.run_updater(dev)
        self.assertExit(r, 1)
        self.assertRecordsMatch(r, [
            "INFO: downloading 2 packages",
            re.compile(r"ERROR: not enough space in '%s/' for the packages: %d bytes needed, \d+ available"
                       % (re.escape(PACKAGES), needed)),
            "ERROR: failed downloading packages", "ERROR: failed updating, will try updating updater only",
            "INFO: --- EXIT ERROR ---"])
        self.assertEqual([p for p in requests_seen(self.request_log) if p.endswith(".rpm")], [])
        self.assertSafe(dev, "AVAILABLE\n")

    def test_packages_already_in_the_cache_need_no_space(self):
        # With the packages kept from an earlier run, a cache that has no room left still
        # installs them: only what is still to fetch must fit.
        dev = self.fault_device({})
        dev.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=755" % (256 * 1024), "tmpfs", CACHE], check=True)
        self.assertExit(dev.run(["updater", "--check-only", "--max-wait-time=-1"]), 0)
        dev.mkdir(PACKAGES)
        for name in ("alpha-2.0-1.noarch.rpm", "beta-2.0-1.noarch.rpm"):
            shutil.copyfile(os.path.join(self.fx.repos[self.REPO], name), dev.path(PACKAGES + "/" + name))
        dev.run("dd if=/dev/zero of=%s/filler bs=4096 2>/dev/null; true" % CACHE, check=True)
        r = dev.run(["updater", "--cache-only", "--no-cache-clean", "--no-reboot"])
        self.assertExit(r, 0)
        self.assertNoRecord(r, "ERROR: failed downloading packages")
        self.assertEqual([p for p in requests_seen(self.request_log) if p.endswith(".rpm")], [])
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))


if __name__ == "__main__":
    unittest.main()
