"""Bad networks, bad local repositories and full disks, end to end: the real updater in a
throwaway device fetches a signed repository from the test server while the server resets,
truncates, stalls, trickles, loops its redirects, sends bodies without end, answers 500 or
never answers, reads local repositories whose files never end or are no files, and keeps
its cache on a disk too small for the files.

After every fault that ends the run, the run must have given its records and exit status
within the timeouts, left no ".tmp" file and no package in the cache and no temporary
status file, written the status READY, kept the update-state file whole, and installed
nothing. Faults that heal on a retry, and a run killed in a stalled download, must still
end in a clean installation.
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updatecase import SERVER, STATUS, UPDATE_STATE, UpdateCase, config_text, requests_seen  # noqa: E402

ALPHA = "alpha-2.0-1.noarch.rpm"
BETA = "beta-2.0-1.noarch.rpm"
INDEX = "repodata/repomd.xml"
SIGNATURE = "repodata/repomd.xml.asc"
CACHE = "/var/cache/updater"
PACKAGES = CACHE + "/base/packages"
INDEX_LIMIT = 16 * 1024 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")

# The end of every run whose package download failed: the pass fails, the updater-only
# retry finds no newer updater and the run ends with ERROR.
DOWNLOAD_FAILED = ["ERROR: failed downloading packages", "ERROR: failed updating, will try updating updater only",
                   "INFO: --- RETRY UPDATER ONLY ---", "INFO: --- 0 UPDATE(S) ---", "INFO: --- EXIT ERROR ---"]
INDEX_FAILED = ["ERROR: failed getting repository resource '%s'" % INDEX, "ERROR: could not update repository data"]


def retried(name, reason):
    """The records of a transfer that failed in all three attempts; reason is a text or a
    pattern (neon's own words for a broken connection)."""
    reason = reason.pattern if isinstance(reason, re.Pattern) else re.escape(reason)
    return [re.compile(r"WARNING: failed fetching '%s' \(%s\); retrying" % (re.escape(name), reason))] * 2 + [
        re.compile(r"ERROR: failed fetching '%s' \(%s\)" % (re.escape(name), reason))]


def pages(size):
    return max(1, -(-size // PAGE))


class FaultCase(UpdateCase):
    """A device with the installed packages whose repository (two newer packages, alpha and
    beta) is served over HTTP by the test server with a fault configuration."""

    REPO = "base"

    def serve(self, dev, config, root=None, port=0):
        """Starts the test server on the device's loopback (serving root, by default the
        class's repository; on port, by default a free one); "{base}" in the configuration
        becomes the server's own URL. Returns the repository URL; the server's process is
        self.server."""
        scratch = tempfile.mkdtemp(dir=self.work)
        self.server_config = os.path.join(scratch, "server.json")
        self.request_log = os.path.join(scratch, "requests.log")
        self.sent_log = os.path.join(scratch, "sent.log")
        port_file = os.path.join(scratch, "port")
        self.configure_server({})
        self.server_argv = [sys.executable, SERVER, "--root", root or self.fx.repos[self.REPO],
                            "--port-file", port_file, "--port", str(port), "--log", self.request_log,
                            "--sent-log", self.sent_log, "--config", self.server_config]
        self.server = dev.spawn(self.server_argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "test server did not start")
            time.sleep(0.02)
        with open(port_file) as stream:
            self.base = "http://127.0.0.1:%d" % int(stream.read())
        self.configure_server(config)
        return self.base + "/"

    def configure_server(self, config):
        # The server reads its configuration again whenever the file changes; a rename
        # makes the change whole.
        text = json.dumps(config).replace("{base}", getattr(self, "base", ""))
        with open(self.server_config + ".new", "w") as stream:
            stream.write(text)
        os.rename(self.server_config + ".new", self.server_config)

    def fault_device(self, config):
        dev = self.device(self.REPO)
        dev.write("/etc/updater.conf", config_text(self.serve(dev, config)))
        return dev

    def run_updater(self, dev, read_timeout=None, timeout=120):
        """Runs the updater; returns the result and the seconds it took. read_timeout
        shortens the read and connect timeouts of the network layer (seconds)."""
        env = {"UPDATER_TEST_READ_TIMEOUT": read_timeout,
               "UPDATER_TEST_CONNECT_TIMEOUT": read_timeout} if read_timeout else None
        started = time.monotonic()
        r = dev.run(["updater", "--max-wait-time=-1"], env=env, timeout=timeout)
        return r, time.monotonic() - started

    def requests(self, name):
        return requests_seen(self.request_log).count("/" + name)

    def repo_file(self, pattern):
        """(href, size) of the repository file whose name matches pattern."""
        for folder in ("", "repodata"):
            directory = os.path.join(self.fx.repos[self.REPO], folder)
            for name in sorted(os.listdir(directory)):
                if re.fullmatch(pattern, name):
                    return os.path.join(folder, name), os.path.getsize(os.path.join(directory, name))
        raise AssertionError("no repository file " + pattern)

    # ------------------------------------------------------------- assertions

    def assertNothingLeftBehind(self, dev):
        """No temporary download, no package in the cache but whole copies of the repository's
        (proven, they spare the next run their download), no status temporary file."""
        left = []
        for folder, _dirs, files in os.walk(dev.path(CACHE)):
            left += [os.path.join(folder, name) for name in files if name.endswith(".tmp")]
        if dev.exists(PACKAGES):
            left += [PACKAGES + "/" + name for name in dev.listdir(PACKAGES) if not self.is_repository_copy(dev, name)]
        if dev.exists(CACHE + "/base/partial"):
            left += [CACHE + "/base/partial/" + name for name in dev.listdir(CACHE + "/base/partial")]
        if dev.exists("/var/lib/updater"):
            left += [name for name in dev.listdir("/var/lib/updater") if name not in ("status", "update-state", "last-run.json", "history")]
        self.assertEqual(left, [])

    def is_repository_copy(self, dev, name):
        original = os.path.join(self.fx.repos[self.REPO], name)
        if not os.path.isfile(original):
            return False
        with open(original, "rb") as stream:
            return dev.read(PACKAGES + "/" + name, binary=True) == stream.read()

    def assertSafe(self, dev, update_state):
        self.assertNothingLeftBehind(dev)
        self.assertEqual(dev.read(STATUS), "READY\n")
        self.assertEqual(dev.read(UPDATE_STATE), update_state)
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)


class NetworkFaults(FaultCase):
    def test_package_download_faults(self):
        # The fault hits the second package: the first one, complete and proven in the cache,
        # stays there for the next run when this one gives up.
        beta_size = os.path.getsize(os.path.join(self.fx.repos[self.REPO], BETA))
        broken = re.compile(r"Could not read response body: .+")
        # (case, fault or redirect configuration, read timeout, records, requests for beta)
        cases = [
            ("reset in the middle", {"faults": {"/" + BETA: {"mode": "reset", "size": beta_size}}}, None,
             retried(BETA, broken), 3),
            ("truncated body", {"faults": {"/" + BETA: {"mode": "truncate", "size": beta_size}}}, None,
             retried(BETA, "Could not read response body: connection was closed by server"), 3),
            ("endless body", {"faults": {"/" + BETA: {"mode": "endless"}}}, None,
             retried(BETA, "download exceeds the maximum size of %d bytes" % beta_size), 3),
            # the body stalls longer than the (shortened) read timeout
            ("stalled body", {"faults": {"/" + BETA: {"mode": "trickle", "interval": 10}}}, 2,
             retried(BETA, re.compile(r".*connection timed out")), 3),
            # a server error may heal: retried like a broken connection (at once, the cases'
            # retry time being 0)
            ("server error", {"faults": {"/" + BETA: {"mode": "status:500"}}}, None,
             retried(BETA, "500 Internal Server Error"), 3),
            ("redirect loop", {"redirects": {"/" + BETA: {"location": "{base}/loop/" + BETA},
                                             "/loop/" + BETA: {"location": "{base}/" + BETA}}}, None,
             ["ERROR: maximum number of redirects (5) exceeded"], 3),
        ]
        for case, config, read_timeout, records, requests in cases:
            with self.subTest(case=case):
                dev = self.fault_device(config)
                r, seconds = self.run_updater(dev, read_timeout)
                self.assertExit(r, 1)
                self.assertRecordsMatch(r, ["INFO: pass 1: all but add-ons", "INFO: downloading 2 packages"] +
                                        records + ["ERROR: failed getting package '%s' from repository" % BETA] +
                                        DOWNLOAD_FAILED)
                self.assertNoRecord(r, "INFO: updating package(s)")
                # the retry rules bound the requests
                self.assertEqual(self.requests(ALPHA), 1, requests_seen(self.request_log))
                self.assertEqual(self.requests(BETA), requests, requests_seen(self.request_log))
                self.assertLess(seconds, 60)
                # a pass whose download failed installed nothing
                self.assertSafe(dev, "AVAILABLE\n")
                self.assertEqual(dev.listdir(PACKAGES), [ALPHA])
                dev.close()

    def test_trickle_of_one_byte_a_second_is_not_cut_off(self):
        # A live but slow server is waited for: the read timeout (shortened to three seconds)
        # is per read, never per transfer. The five bytes are not the package, so the
        # checksum fails and the one retry with cache bypass gets the same.
        dev = self.fault_device({"faults": {"/" + ALPHA: {"mode": "trickle", "interval": 1, "size": 5}}})
        r, seconds = self.run_updater(dev, read_timeout=3)
        self.assertExit(r, 1)
        local = PACKAGES + "/" + ALPHA
        self.assertRecordsMatch(r, [
            "INFO: downloading 2 packages",
            "WARNING: invalid checksum on '%s'; retrying with bypass of http caches" % local,
            "ERROR: invalid checksum on '%s'" % local] + DOWNLOAD_FAILED)
        self.assertFalse([line for line in self.records(r) if line.startswith("WARNING: failed fetching")], r.stderr)
        self.assertEqual(self.requests(ALPHA), 2)
        self.assertGreaterEqual(seconds, 8)
        self.assertLess(seconds, 60)
        self.assertSafe(dev, "AVAILABLE\n")

    def test_index_faults(self):
        primary, primary_size = self.repo_file(r".*-primary\.xml\.gz")
        cases = [
            ("500 on the index", {"faults": {"/" + INDEX: {"mode": "status:500"}}}, None,
             retried(INDEX, "500 Internal Server Error") + INDEX_FAILED, INDEX, 3),
            ("redirect loop on the index", {"redirects": {"/" + INDEX: {"location": "{base}/loop"},
                                                          "/loop": {"location": "{base}/" + INDEX}}}, None,
             ["ERROR: maximum number of redirects (5) exceeded"] + INDEX_FAILED, INDEX, 6),
            ("endless index", {"faults": {"/" + INDEX: {"mode": "endless"}}}, None,
             retried(INDEX, "download exceeds the maximum size of %d bytes" % INDEX_LIMIT) + INDEX_FAILED, INDEX, 3),
            ("endless signature", {"faults": {"/" + SIGNATURE: {"mode": "endless"}}}, None,
             retried(SIGNATURE, "download exceeds the maximum size of %d bytes" % INDEX_LIMIT) + [
                 "ERROR: failed getting repository resource '%s'" % SIGNATURE,
                 "ERROR: could not update repository data"], SIGNATURE, 3),
            # the primary list is bounded by the size the signed index announces for it
            ("endless primary list", {"faults": {"/" + primary: {"mode": "endless"}}}, None,
             retried(primary, "download exceeds the maximum size of %d bytes" % primary_size) +
             ["ERROR: failed getting repository resource '%s'" % primary] * 2 +
             ["ERROR: could not update repository data"], primary, 3),
            ("index never answered", {"faults": {"/" + INDEX: {"mode": "hang"}}}, 2,
             retried(INDEX, re.compile(r".*connection timed out")) + INDEX_FAILED, INDEX, 3),
        ]
        for case, config, read_timeout, records, faulty, requests in cases:
            with self.subTest(case=case):
                dev = self.fault_device(config)
                r, seconds = self.run_updater(dev, read_timeout)
                self.assertExit(r, 1)
                self.assertRecordsMatch(r, ["INFO: running init hook"] + records + ["INFO: --- EXIT ERROR ---"])
                self.assertNoRecord(r, "INFO: --- 2 UPDATE(S) ---")
                seen = requests_seen(self.request_log)
                self.assertEqual(seen.count("/" + faulty) + seen.count("/loop"), requests, seen)
                self.assertFalse([path for path in seen if path.endswith(".rpm")], seen)
                self.assertLess(seconds, 60)
                # the run found nothing, so the update state is not decided
                self.assertSafe(dev, None)
                dev.close()

    def test_server_silent_in_the_tls_handshake(self):
        # A server that takes the connection but never answers the TLS handshake is stalled
        # like any other: the (shortened) timeouts must end each attempt, and the run.
        dev = self.device(self.REPO)
        scratch = tempfile.mkdtemp(dir=self.work)
        port_file = os.path.join(scratch, "port")
        dev.spawn([sys.executable, SERVER, "--silent", "--port-file", port_file],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "test server did not start")
            time.sleep(0.02)
        with open(port_file) as stream:
            dev.write("/etc/updater.conf", config_text("https://127.0.0.1:%d/" % int(stream.read())))
        r, seconds = self.run_updater(dev, read_timeout=1, timeout=20)
        self.assertExit(r, 1)
        self.assertRecordsMatch(r, retried(INDEX, re.compile(".+")) + INDEX_FAILED + ["INFO: --- EXIT ERROR ---"])
        self.assertLess(seconds, 15)
        self.assertSafe(dev, None)

    def test_reset_that_heals_on_the_retry_installs_the_packages(self):
        alpha_size = os.path.getsize(os.path.join(self.fx.repos[self.REPO], ALPHA))
        dev = self.fault_device({"faults": {"/" + ALPHA: {"mode": "reset", "size": alpha_size, "times": 1}}})
        r, _ = self.run_updater(dev)
        self.assertExit(r, 0)
        # the half body of the broken attempt is dropped, so the package passes its checks
        self.assertRecordsMatch(r, [re.compile(r"WARNING: failed fetching '%s' \(.+\); retrying" % re.escape(ALPHA)),
                                    "INFO: fetched '%s' in retry 1" % ALPHA, "INFO: verifying package signatures",
                                    "INFO: packages installed OK", "INFO: --- EXIT OK ---"])
        self.assertEqual(self.requests(ALPHA), 2)
        self.assertNothingLeftBehind(dev)
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        self.assertEqual(dev.read(UPDATE_STATE), "COMPLETE\n")
        self.assertRebooted(dev)

    def test_run_killed_in_a_stalled_download_is_cleaned_up_by_the_next(self):
        # A power cut in the middle of a download leaves its temporary file; the next run
        # must not trip over it and must not leave it behind.
        cases = [("index", INDEX, CACHE + "/base/repomd.xml.new.tmp", "ANALYZING\n"),
                 # a package download waits in the partial directory, to be continued
                 ("package", ALPHA, CACHE + "/base/partial/" + ALPHA + ".tmp", "DOWNLOADING\n")]
        for case, path, temporary, status in cases:
            with self.subTest(case=case):
                dev = self.fault_device({"faults": {"/" + path: {"mode": "hang"}}})
                with self.assertRaises(subprocess.TimeoutExpired):
                    dev.run(["updater", "--max-wait-time=-1"], timeout=6)
                self.assertTrue(dev.exists(temporary))
                self.assertEqual(dev.read(STATUS), status)
                self.configure_server({})
                r, _ = self.run_updater(dev)
                self.assertExit(r, 0)
                self.assertRecordsMatch(r, ["INFO: packages installed OK", "INFO: --- EXIT OK ---"])
                self.assertNothingLeftBehind(dev)
                self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
                self.assertRebooted(dev)
                dev.close()


def replaced_by(make):
    """Damage that puts what make creates in the place of the file."""
    def damage(target):
        os.remove(target)
        make(target)
    return damage


class LocalRepositoryFaults(FaultCase):
    """A local repository (a stick or a folder, read through file:) whose files are not
    what they claim to be."""

    def local_device(self):
        dev = self.device(self.REPO)
        shutil.copytree(self.fx.repos[self.REPO], dev.path("/srv/usb"))
        dev.write("/etc/updater.conf", config_text("/srv/usb"))
        return dev

    def assertLocalFaults(self, cases, seconds_at_most):
        """Each case damages one file of a fresh local repository (damage gets its host path);
        the run must fail in time with the records and leave the device safe."""
        for case, path, damage, records, update_state in cases:
            with self.subTest(case=case):
                dev = self.local_device()
                damage(dev.path("/srv/usb/" + path))
                r, seconds = self.run_updater(dev, timeout=60)
                self.assertExit(r, 1)
                self.assertRecordsMatch(r, records)
                self.assertLess(seconds, seconds_at_most)
                self.assertSafe(dev, update_state)
                dev.close()

    def test_huge_files_are_bounded(self):
        # Sparse files of a gibibyte: they take no room, but read like endless ones.
        beta_size = os.path.getsize(os.path.join(self.fx.repos[self.REPO], BETA))
        cases = [
            ("index", INDEX, ["ERROR: failed copying file (file exceeds the maximum size of %d bytes)" % INDEX_LIMIT]
             + INDEX_FAILED + ["INFO: --- EXIT ERROR ---"], None),
            ("package", BETA, ["INFO: downloading 2 packages",
                               "ERROR: failed copying file (file exceeds the maximum size of %d bytes)" % beta_size,
                               "ERROR: failed getting package '%s' from repository" % BETA] + DOWNLOAD_FAILED,
             "AVAILABLE\n"),
        ]
        self.assertLocalFaults([(case, path, lambda target: os.truncate(target, 1 << 30), records, state)
                                for case, path, records, state in cases], seconds_at_most=60)

    def test_files_that_are_not_regular_files(self):
        # A FIFO blocks its reader until a writer comes, which never happens here: the run
        # must refuse it at once instead of waiting with the lock held. Device nodes are no
        # repository files either.
        not_regular = "ERROR: failed copying file (not a regular file)"
        cases = [
            ("index a FIFO", INDEX, os.mkfifo, [not_regular] + INDEX_FAILED + ["INFO: --- EXIT ERROR ---"], None),
            ("signature a FIFO", SIGNATURE, os.mkfifo,
             [not_regular, "ERROR: failed getting repository resource '%s'" % SIGNATURE,
              "ERROR: could not update repository data"], None),
            ("package a FIFO", BETA, os.mkfifo,
             [not_regular, "ERROR: failed getting package '%s' from repository" % BETA] + DOWNLOAD_FAILED,
             "AVAILABLE\n"),
            # a link to a device node of the device lies outside the repository as well
            ("package a link to a device node", BETA, lambda path: os.symlink("/dev/zero", path),
             ["ERROR: refusing '%s': it lies outside the repository" % BETA,
              "ERROR: failed getting package '%s' from repository" % BETA] + DOWNLOAD_FAILED,
             "AVAILABLE\n"),
            ("package a device node", BETA, lambda path: os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5)),
             [not_regular, "ERROR: failed getting package '%s' from repository" % BETA] + DOWNLOAD_FAILED,
             "AVAILABLE\n"),
        ]
        self.assertLocalFaults([(case, path, replaced_by(make), records, state)
                                for case, path, make, records, state in cases], seconds_at_most=30)

class FullDisk(FaultCase):
    def small_cache(self, dev, size):
        """Mounts a tmpfs of size bytes as the cache directory of the device."""
        dev.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=755" % size, "tmpfs", CACHE], check=True)

    def test_cache_too_small(self):
        _, index = self.repo_file(r"repomd\.xml")
        _, signature = self.repo_file(r"repomd\.xml\.asc")
        _, primary = self.repo_file(r".*-primary\.xml\.gz")
        alpha = os.path.getsize(os.path.join(self.fx.repos[self.REPO], ALPHA))
        no_space = "failed writing downloaded data to file (No space left on device)"
        cases = [
            # room for the index only
            ("signature", pages(index) * PAGE, retried(SIGNATURE, no_space) + [
                "ERROR: failed getting repository resource '%s'" % SIGNATURE,
                "ERROR: could not update repository data", "INFO: --- EXIT ERROR ---"], "AVAILABLE\n"),
            # room for the metadata (and the page of the accepted pair's validators) but not for
            # the first package: refused before any request
            ("packages", (pages(index) + pages(signature) + 1 + pages(primary) + pages(alpha) - 1) * PAGE,
             ["INFO: downloading 2 packages",
              re.compile(r"ERROR: not enough space in '%s/' for the packages: \d+ bytes needed, \d+ available"
                         % re.escape(PACKAGES))] + DOWNLOAD_FAILED, "AVAILABLE\n"),
        ]
        for case, size, records, update_state in cases:
            with self.subTest(case=case):
                dev = self.fault_device({})
                # an earlier check found the updates
                dev.write(STATUS, "READY\n")
                dev.write(UPDATE_STATE, "AVAILABLE\n")
                self.small_cache(dev, size)
                r, _ = self.run_updater(dev)
                self.assertExit(r, 1)
                self.assertRecordsMatch(r, records)
                self.assertNoRecord(r, "INFO: updating package(s)")
                self.assertSafe(dev, update_state)
                dev.close()

    def test_full_log_disk_does_not_stop_the_update(self):
        dev = self.fault_device({})
        dev.run("mount -t tmpfs -o size=%d tmpfs /var/log/updater"
                " && { dd if=/dev/zero of=/var/log/updater/filler bs=4096 2>/dev/null; true; }" % PAGE, check=True)
        r, _ = self.run_updater(dev)
        self.assertExit(r, 0)
        self.assertRecordsMatch(r, ["INFO: packages installed OK", "INFO: --- EXIT OK ---"])
        self.assertNothingLeftBehind(dev)
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        self.assertRebooted(dev)

    def test_disk_of_the_status_files_and_the_cache_full_from_the_start(self):
        # One full file system holds the status files and the cache: no status can be
        # written and no download stored, yet the old status and update state stay whole
        # and no temporary status file is left.
        dev = self.fault_device({})
        dev.mkdir("/mnt/disk")
        dev.run("mount -t tmpfs -o size=64k tmpfs /mnt/disk && mkdir /mnt/disk/lib /mnt/disk/cache"
                " && printf 'READY\\n' > /mnt/disk/lib/status && printf 'AVAILABLE\\n' > /mnt/disk/lib/update-state"
                " && { dd if=/dev/zero of=/mnt/disk/filler bs=4096 2>/dev/null; true; }"
                " && mount --bind /mnt/disk/lib /var/lib/updater && mount --bind /mnt/disk/cache " + CACHE,
                check=True)
        r, _ = self.run_updater(dev)
        self.assertExit(r, 1)
        self.assertRecordsMatch(r, ["INFO: running init hook", "WARNING: failed updating status file"] +
                                retried(INDEX, "failed writing downloaded data to file (No space left on device)") +
                                INDEX_FAILED + ["WARNING: failed updating status file", "INFO: --- EXIT ERROR ---"])
        self.assertSafe(dev, "AVAILABLE\n")


if __name__ == "__main__":
    unittest.main()
