"""What travels over the link, end to end: the index and its signature asked for only when
they changed, package downloads on parallel connections, retries that wait out a server
restart, packages that a failed run proved kept for the next one, and a body without end that
must not leave the flash full.

Every case ends with what the device has installed proven as always: the checksums of the
primary list and the signatures decide, whatever the server said about its files."""
import gzip
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from test_faults import (ALPHA, BETA, CACHE, DOWNLOAD_FAILED, INDEX, INDEX_FAILED, PACKAGES, SIGNATURE,  # noqa: E402
                         FaultCase)
from test_repository_metadata import rewrite_primary  # noqa: E402
from updatecase import config_text, requests_seen  # noqa: E402

REPO_CACHE = CACHE + "/base"
MIB = 1024 * 1024


def log_entries(path):
    try:
        with open(path) as stream:
            return [json.loads(line) for line in stream if line.strip()]
    except FileNotFoundError:
        return []


class LinkCase(FaultCase):
    def records_without_base(self, result):
        """The run's records with the server's URL taken out, to compare runs of two servers."""
        return [line.replace(self.base, "BASE") for line in self.records(result)]

    def copy_of_repository(self):
        root = os.path.join(tempfile.mkdtemp(dir=self.work), "repo")
        shutil.copytree(self.fx.repos[self.REPO], root)
        return root

    def requests_since(self, count):
        return requests_seen(self.request_log)[count:]


class ConditionalIndex(LinkCase):
    def test_an_unchanged_index_costs_two_not_modified_answers(self):
        # The same two runs against a server that answers "not modified" and one that sends
        # the same bytes again: the records are the same, the first server sent no index.
        runs = {}
        for conditional in (True, False):
            dev = self.fault_device({"conditional": conditional})
            first = self.updater(dev, "--check-only")
            self.assertExit(first, 0)
            seen = len(requests_seen(self.request_log))
            second = self.updater(dev, "--check-only")
            self.assertExit(second, 0)
            requests = [entry for entry in log_entries(self.request_log)][seen:]
            # only the pair is asked for, with the validators of the accepted pair, past caches
            self.assertEqual([entry["path"] for entry in requests], ["/" + INDEX, "/" + SIGNATURE])
            for entry in requests:
                self.assertIn("If-None-Match", entry["headers"])
                self.assertEqual(entry["headers"].get("Cache-Control"), "no-cache")
            bodies = [entry["sent"] for entry in log_entries(self.sent_log)[-2:]]
            self.assertEqual(bodies == [0, 0], conditional, bodies)
            runs[conditional] = self.records_without_base(second)
            dev.close()
        self.assertEqual(runs[True], runs[False])

    def test_not_modified_answers_that_do_not_fit(self):
        root = self.copy_of_repository()
        with open(os.path.join(root, INDEX), "rb") as stream:
            first_index = stream.read()
        # (case, server answers, records, accepted index is the new one)
        cases = [
            # a 304 to a request that had no validator is no answer to it: the run fails
            ("not modified without a validator", {"not_modified": {"/" + INDEX: "unasked"}}, False,
             ["ERROR: failed fetching '%s' (304 Not Modified)" % INDEX] + INDEX_FAILED, None),
            # the index changed, the server says it did not, the new signature does not fit
            # the kept index: both are fetched again whole and proven
            ("not modified for a changed index", {"not_modified": {"/" + INDEX: "always"}}, True,
             ["WARNING: repository index and signature do not match after a 'not modified' answer; "
              "fetching both again"], True),
        ]
        for case, answers, accepted_before, records, renewed in cases:
            with self.subTest(case=case):
                revision = os.path.join(tempfile.mkdtemp(dir=self.work), "repo")
                shutil.copytree(root, revision)
                dev = self.device(self.REPO)
                dev.write("/etc/updater.conf", config_text(self.serve(dev, {}, root=revision)))
                if accepted_before:
                    self.assertExit(self.updater(dev, "--check-only"), 0)
                    # a new revision of the repository: new index, new signature
                    stamp = time.time() + 60
                    os.utime(os.path.join(revision, ALPHA), (stamp, stamp))
                    rpmfixtures.make_repo(revision, key=self.fx.key, copy=False)
                self.configure_server(answers)
                seen = len(requests_seen(self.request_log))
                r = self.updater(dev, "--check-only")
                self.assertRecordsMatch(r, records)
                if renewed:
                    self.assertExit(r, 0)
                    with open(os.path.join(revision, INDEX), "rb") as stream:
                        self.assertEqual(dev.read(REPO_CACHE + "/repomd.xml", binary=True), stream.read())
                    self.assertNotEqual(dev.read(REPO_CACHE + "/repomd.xml", binary=True), first_index)
                    self.assertEqual(self.requests_since(seen)[:4], ["/" + INDEX, "/" + SIGNATURE] * 2)
                else:
                    self.assertExit(r, 1)
                    self.assertFalse(dev.exists(REPO_CACHE + "/repomd.xml"))
                dev.close()


class ParallelDownloads(LinkCase):
    def test_a_reset_connection_is_retried_while_the_others_go_on(self):
        # alpha comes slowly, in blocks; beta's first answer is broken off by a reset on a
        # connection of its own, and its retry arrives while alpha is still on the way.
        dev = self.fault_device({"faults": {"/" + ALPHA: {"mode": "slow", "size": 512, "interval": 0.1},
                                            "/" + BETA: {"mode": "reset", "size": 4000, "times": 1}}})
        r = self.updater(dev, "--no-reboot")
        self.assertExit(r, 0)
        self.assertRecordsMatch(r, ["INFO: downloading 2 packages",
                                    re.compile(r"WARNING: failed fetching '%s' \(.+\); retrying" % re.escape(BETA)),
                                    re.compile(r"INFO: fetched '%s' in retry 1" % re.escape(BETA)),
                                    "INFO: verifying package signatures", "INFO: packages installed OK"])
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        requests = log_entries(self.request_log)
        beta_requests = [entry["time"] for entry in requests if entry["path"] == "/" + BETA]
        self.assertEqual(len(beta_requests), 2)
        # the server notes the end of alpha's body a moment after its last byte went out
        deadline = time.monotonic() + 5
        while True:
            alpha_ended = [entry["time"] for entry in log_entries(self.sent_log) if entry["path"] == "/" + ALPHA]
            if alpha_ended or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(alpha_ended), 1, log_entries(self.sent_log))
        self.assertLess(beta_requests[-1], alpha_ended[0], "beta waited for alpha")


class WaitingRetries(LinkCase):
    def test_a_server_that_restarts_for_three_seconds_does_not_fail_the_run(self):
        # The product's retry time (a minute): the server goes away in the middle of alpha's
        # body and is back three seconds later on the same port.
        dev = self.device(self.REPO)
        location = self.serve(dev, {"faults": {"/" + ALPHA: {"mode": "cut", "then": "hang", "times": 1}}})
        dev.write("/etc/updater.conf", config_text(location, retry_time=None))
        port = int(self.base.rsplit(":", 1)[1])
        result = {}
        run = threading.Thread(target=lambda: result.update(r=self.updater(dev, "--no-reboot", timeout=90)))
        run.start()
        deadline = time.monotonic() + 30
        while not [e for e in log_entries(self.sent_log) if e["path"] == "/" + ALPHA and e.get("hung")]:
            self.assertLess(time.monotonic(), deadline, "the download never started")
            time.sleep(0.05)
        self.server.kill()
        self.server.wait()
        down = time.monotonic()
        time.sleep(3)
        argv = list(self.server_argv)
        argv[argv.index("--port") + 1] = str(port)
        self.configure_server({})
        self.server = dev.spawn(argv, stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
        run.join()
        r = result["r"]
        self.assertExit(r, 0)
        self.assertRecordsMatch(r, [
            re.compile(r"WARNING: failed fetching '%s' \(.+\); retrying" % re.escape(ALPHA)),
            re.compile(r"INFO: fetched '%s' in retry \d+" % re.escape(ALPHA)),
            "INFO: packages installed OK"])
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        # the retries came back after the restart, and soon: the waits grow but stay short
        back = [e["time"] for e in log_entries(self.request_log) if e["path"] == "/" + ALPHA]
        self.assertGreaterEqual(len(back), 2)
        self.assertLess(time.monotonic() - down, 30)


class NothingFetchedTwice(LinkCase):
    def test_a_failed_run_is_followed_by_one_that_fetches_only_what_is_missing(self):
        dev = self.fault_device({"faults": {"/" + BETA: {"mode": "status:404"}}})
        r = self.updater(dev, "--no-reboot")
        self.assertExit(r, 1)
        self.assertRecordsMatch(r, ["ERROR: failed getting package '%s' from repository" % BETA] + DOWNLOAD_FAILED)
        # alpha arrived whole and proven: it stays, nothing else does
        self.assertEqual(dev.listdir(PACKAGES), [ALPHA])
        self.configure_server({})
        seen = len(requests_seen(self.request_log))
        r = self.updater(dev, "--no-reboot")
        self.assertExit(r, 0)
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        self.assertEqual([p for p in self.requests_since(seen) if p.endswith(".rpm")], ["/" + BETA])
        # an installed update leaves no package behind
        self.assertEqual(dev.listdir(PACKAGES), [])


class FlashNotLeftFull(LinkCase):
    SIZE = 3 * MIB

    def unsized_device(self, config):
        """A device whose cache is a small flash of its own, served a repository whose list
        gives no package sizes."""
        root = self.copy_of_repository()
        rewrite_primary(root, self.fx.key, edit=lambda text: re.sub(rb' package="\d+"', b"", text))
        dev = self.device(self.REPO)
        dev.write("/etc/updater.conf", config_text(self.serve(dev, config, root=root)))
        dev.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=755" % self.SIZE, "tmpfs", CACHE], check=True)
        return dev

    def free(self, dev):
        st = os.statvfs(dev.path(CACHE))
        return st.f_bavail * st.f_frsize

    def test_an_endless_body_stops_short_of_the_flash_and_leaves_it_free(self):
        dev = self.unsized_device({"faults": {"/" + BETA: {"mode": "endless"}}})
        r = self.updater(dev, "--no-reboot", timeout=60)
        self.assertExit(r, 1)
        self.assertRecordsMatch(r, [
            re.compile(r"ERROR: failed fetching '%s' \(download exceeds the maximum size of \d+ bytes\)"
                       % re.escape(BETA)),
            "ERROR: failed getting package '%s' from repository" % BETA] + DOWNLOAD_FAILED)
        bound = int(re.search(r"maximum size of (\d+) bytes", r.stderr).group(1))
        self.assertLess(bound, self.SIZE - 64 * 1024)
        # nothing of the endless body is kept: the flash has its room back
        self.assertEqual(dev.listdir(REPO_CACHE + "/partial"), [])
        self.assertGreater(self.free(dev), 2 * MIB)
        # and the next honest run updates
        self.configure_server({})
        r = self.updater(dev, "--no-reboot")
        self.assertExit(r, 0)
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))

    def test_a_full_cache_gives_up_its_partial_downloads_first(self):
        # Left by an earlier run: a broken-off download that fills the flash, so that not even
        # the index could be staged.
        dev = self.unsized_device({})
        partial = REPO_CACHE + "/partial/"
        dev.mkdir(REPO_CACHE, 0o755)
        dev.mkdir(partial, 0o755)
        dev.write(partial + BETA + ".resume", json.dumps({"url": self.base + "/" + BETA}))
        dev.run(["sh", "-c", "dd if=/dev/zero of=%s bs=64k 2>/dev/null; true" % (partial + BETA)])
        self.assertLess(self.free(dev), 64 * 1024)
        r = self.updater(dev, "--no-reboot")
        self.assertExit(r, 0)
        self.assertRecordsMatch(r, [
            "WARNING: repository cache '%s/' is short of room; removing partial downloads" % REPO_CACHE,
            "INFO: packages installed OK"])
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))


class SpaceByRemainingBytes(LinkCase):
    def test_a_broken_off_download_needs_only_the_room_of_its_rest(self):
        # A 256 KiB package of which 200 KiB arrived in an earlier run; alpha and beta are
        # already whole in the cache. The flash has room for the rest and the metadata, not for
        # the whole package again.
        work = tempfile.mkdtemp(dir=self.work)
        big = bytes(random.Random(7).getrandbits(8) for _ in range(256 * 1024))
        old = rpmfixtures.build_rpm(os.path.join(work, "old"), "big-a", "1.0", files={"/opt/updater-test/big": "1\n"})
        new = rpmfixtures.sign_rpm(rpmfixtures.build_rpm(
            os.path.join(work, "new"), "big-a", "2.0", files={"/opt/updater-test/big": big.hex()[:256 * 1024]},
            uncompressed=True), self.fx.key)
        root = self.copy_of_repository()
        shutil.copy(new, root)
        rpmfixtures.make_repo(root, key=self.fx.key, copy=False)
        name = os.path.basename(new)
        size = os.path.getsize(new)
        dev = self.device(self.REPO)
        dev.write("/tmp/old.rpm", open(old, "rb").read())
        dev.run(["rpm", "-i", "--justdb", "--nodeps", "--nosignature", "/tmp/old.rpm"], check=True)
        dev.write("/etc/updater.conf", config_text(self.serve(dev, {}, root=root)))
        dev.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=755" % (4 * MIB), "tmpfs", CACHE], check=True)
        for package in (ALPHA, BETA):
            dev.write(PACKAGES + "/" + package, open(os.path.join(root, package), "rb").read())
        st = os.stat(os.path.join(root, name))
        with open(new, "rb") as stream:
            content = stream.read()
        dev.write(REPO_CACHE + "/partial/" + name + ".tmp", content[:200 * 1024])
        dev.write(REPO_CACHE + "/partial/" + name + ".resume", "url=%s/%s\nchecksum=sha256:%s\nvalidator=%s\nfile=%s\n" % (
            self.base, name, hashlib.sha256(content).hexdigest(), '"%x-%x"' % (st.st_size, st.st_mtime_ns), name))
        # leave 160 KiB: the index's room (64 KiB), the metadata and the 56 KiB still missing
        free = os.statvfs(dev.path(CACHE))
        pages = free.f_bavail - (160 * 1024) // free.f_frsize
        dev.run("dd if=/dev/zero of=%s/filler bs=%d count=%d 2>/dev/null" % (CACHE, free.f_frsize, pages), check=True)
        self.assertLess(os.statvfs(dev.path(CACHE)).f_bavail * free.f_frsize, size)
        r = self.updater(dev, "--no-reboot")
        self.assertExit(r, 0)
        self.assertRecordsMatch(r, ["INFO: downloading 3 packages", "INFO: packages installed OK"])
        self.assertIn("big-a-2.0", self.installed(dev))
        # only the rest was asked for
        sent = [e for e in log_entries(self.sent_log) if e["path"] == "/" + name]
        self.assertEqual([(e["start"], e["sent"]) for e in sent], [(200 * 1024, size - 200 * 1024)])


def zchunk_repository(root, key):
    """Publishes root again with createrepo_c, zchunk lists beside the gzip ones, signed."""
    subprocess.run(["createrepo_c", "--quiet", "--no-database", "--checksum", "sha256", "--zck", root], check=True)
    repomd = os.path.join(root, "repodata", "repomd.xml")
    rpmfixtures.sign_file(repomd, key, output=repomd + ".asc")


class ZchunkPrimary(LinkCase):
    def zchunk_href(self, root):
        return [os.path.join("repodata", n) for n in os.listdir(os.path.join(root, "repodata"))
                if n.endswith("-primary.xml.zck")][0]

    def test_a_changed_list_comes_as_its_missing_chunks_or_whole(self):
        # (case, server answers for the new revision, damage to the new zchunk list: none, its
        # header or its chunks, records)
        cases = [
            ("chunks", {}, None, [re.compile(r"INFO: fetched \d+ of \d+ bytes of '.*-primary\.xml\.zck' in \d+ ranges, "
                                              r"the rest from the previous copy")]),
            ("server ignores ranges", {"range": "ignore"}, None, [
                re.compile(r"WARNING: could not build '.*-primary\.xml\.zck' from the previous copy's chunks; "
                           r"fetching it whole")]),
            # a header that is not the one the index names (other chunks, another count)
            ("damaged header", {}, "header", [
                re.compile(r"WARNING: could not build '.*-primary\.xml\.zck' from the previous copy's chunks; "
                           r"fetching it whole"),
                re.compile(r"WARNING: could not use '.*-primary\.xml\.zck'; fetching '.*-primary\.xml\.gz'")]),
            ("damaged chunk", {}, "chunks", [
                re.compile(r"WARNING: could not build '.*-primary\.xml\.zck' from the previous copy's chunks; "
                           r"fetching it whole"),
                re.compile(r"WARNING: could not use '.*-primary\.xml\.zck'; fetching '.*-primary\.xml\.gz'")]),
        ]
        for case, answers, damage, records in cases:
            with self.subTest(case=case):
                root = self.copy_of_repository()
                shutil.rmtree(os.path.join(root, "repodata"))
                zchunk_repository(root, self.fx.key)
                dev = self.device(self.REPO)
                dev.write("/etc/updater.conf", config_text(self.serve(dev, {}, root=root)))
                # the first list comes whole, as zchunk, and is kept for its chunks
                r = self.updater(dev, "--check-only")
                self.assertExit(r, 0)
                first = requests_seen(self.request_log)
                self.assertIn("/" + self.zchunk_href(root), first)
                self.assertFalse([p for p in first if p.endswith("-primary.xml.gz")], first)
                self.assertTrue(dev.exists(REPO_CACHE + "/primary-previous.zck"))
                # a new revision in which one package changed
                stamp = time.time() + 60
                os.utime(os.path.join(root, ALPHA), (stamp, stamp))
                zchunk_repository(root, self.fx.key)
                href = self.zchunk_href(root)
                size = os.path.getsize(os.path.join(root, href))
                if damage:
                    # every chunk's data damaged: those the device lacks arrive damaged
                    with open(os.path.join(root, INDEX)) as stream:
                        block = re.search(r'<data type="primary_zck">.*?</data>', stream.read(), re.S).group(0)
                    header = int(re.search(r"<header-size>(\d+)</header-size>", block).group(1))
                    with open(os.path.join(root, href), "r+b") as stream:
                        data = bytearray(stream.read())
                        for at in range(header, size, 16) if damage == "chunks" else [header - 8]:
                            data[at] ^= 0xff
                        stream.seek(0)
                        stream.write(data)
                self.configure_server(answers)
                seen = len(log_entries(self.sent_log))
                r = self.updater(dev, "--check-only")
                self.assertExit(r, 0)
                self.assertRecordsMatch(r, records)
                sent = sum(e["sent"] for e in log_entries(self.sent_log)[seen:] if e["path"] == "/" + href)
                if case == "chunks":
                    self.assertLess(sent, size // 2)
                    self.assertFalse([e for e in log_entries(self.sent_log)[seen:] if e["path"].endswith(".xml.gz")])
                else:
                    self.assertGreaterEqual(sent, size)
                # the list read is the new revision's, whichever way it came: its content as
                # the index's open checksum names it
                gz = [n for n in os.listdir(os.path.join(root, "repodata")) if n.endswith("-primary.xml.gz")][0]
                with gzip.open(os.path.join(root, "repodata", gz)) as stream:
                    content = stream.read()
                kept = dev.read(REPO_CACHE + "/" + gz, binary=True)
                self.assertEqual(gzip.decompress(kept) if kept[:2] == b"\x1f\x8b" else kept, content)
                dev.close()


# A package whose new version differs from the old in one line of a large file: its delta
# is a small fraction of it.
DATA = "".join("line %06d of the data file, with some words to make it longer\n" % i for i in range(12000))
DELTA_FILES_OLD = {"/opt/updater-test/data": DATA, "/opt/updater-test/notes": "first\n"}
DELTA_FILES_NEW = {"/opt/updater-test/data": DATA.replace("line 006000", "line 0060X0"),
                   "/opt/updater-test/notes": "first\n"}
DELTA_OLD = "delta-a-1.0-1.noarch.rpm"
DELTA_NEW = "delta-a-2.0-1.noarch.rpm"
DRPM = "drpms/delta-a-1.0-1_2.0-1.noarch.drpm"
HEADER_TOOL = os.path.join(os.environ.get("UPDATER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build")),
                           "tools", "rpmdumpheader")


class DeltaPackages(LinkCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        work = tempfile.mkdtemp(dir=cls.work)
        cls.old_rpm = rpmfixtures.sign_rpm(rpmfixtures.build_rpm(os.path.join(work, "old"), "delta-a", "1.0",
                                                                  files=DELTA_FILES_OLD), cls.fx.key)
        new_rpm = rpmfixtures.sign_rpm(rpmfixtures.build_rpm(os.path.join(work, "new"), "delta-a", "2.0",
                                                             files=DELTA_FILES_NEW), cls.fx.key)
        # the class's repository and the new package, with deltas from the old one
        cls.delta_repo = os.path.join(work, "repo")
        shutil.copytree(cls.fx.repos[cls.REPO], cls.delta_repo)
        shutil.rmtree(os.path.join(cls.delta_repo, "repodata"))
        shutil.copy(new_rpm, cls.delta_repo)
        subprocess.run(["createrepo_c", "--quiet", "--no-database", "--checksum", "sha256", "--deltas",
                        "--oldpackagedirs", os.path.dirname(cls.old_rpm), cls.delta_repo], check=True)
        repomd = os.path.join(cls.delta_repo, "repodata", "repomd.xml")
        rpmfixtures.sign_file(repomd, cls.fx.key, output=repomd + ".asc")
        with open(new_rpm, "rb") as stream:
            cls.new_bytes = stream.read()

    def delta_device(self, config, root=None, download=""):
        """A device with the old package really installed (its files on disk) and the tool
        applydeltarpm runs, served the repository with deltas."""
        dev = self.device(self.REPO)
        dev.write("/tmp/" + DELTA_OLD, open(self.old_rpm, "rb").read())
        dev.run(["rpm", "-i", "--nodeps", "--nosignature", "/tmp/" + DELTA_OLD], check=True)
        dev.write("/usr/bin/rpmdumpheader", open(HEADER_TOOL, "rb").read(), mode=0o755)
        text = config_text(self.serve(dev, config, root=root or self.delta_repo))
        if download:
            text = text.replace("<download ", "<download %s " % download)
        dev.write("/etc/updater.conf", text)
        return dev

    def test_header_tool_serves_applydeltarpm(self):
        dev = self.delta_device({})
        # what makedeltarpm made from the two packages, rebuilt from the installed files
        dev.write("/tmp/new.rpm", self.new_bytes)
        r = dev.run("makedeltarpm /tmp/%s /tmp/new.rpm /tmp/d.drpm && applydeltarpm /tmp/d.drpm /tmp/out.rpm"
                    % DELTA_OLD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(dev.read("/tmp/out.rpm", binary=True), self.new_bytes)
        # the interface: the header with its magic for an installed package, else status 1
        header = dev.run(["rpm", "-q", "--qf", "%{HEADERIMMUTABLE:hex}", "delta-a"]).stdout
        self.assertTrue(header)
        cases = [
            (["delta-a-1.0-1"], 0, ""),
            (["delta-a-0:1.0-1"], 0, ""),
            (["-a", "noarch", "delta-a-1.0-1"], 0, ""),
            (["-a", "x86_64", "delta-a-1.0-1"], 1, "rpmdumpheader: package delta-a-1.0-1.x86_64 is not installed\n"),
            (["delta-a-1:1.0-1"], 1, "rpmdumpheader: package delta-a-1:1.0-1 is not installed\n"),
            (["delta-a-1.0-2"], 1, "rpmdumpheader: package delta-a-1.0-2 is not installed\n"),
            (["delta-a"], 1, "rpmdumpheader: cannot parse 'delta-a' as NAME-[EPOCH:]VERSION-RELEASE\n"),
            ([], 1, "usage: rpmdumpheader [-a ARCH] NAME-[EPOCH:]VERSION-RELEASE\n"),
        ]
        for argv, status, message in cases:
            with self.subTest(argv=argv):
                r = dev.run("rpmdumpheader %s > /tmp/header" % " ".join(argv))
                self.assertEqual((r.returncode, r.stderr), (status, message))
                written = dev.read("/tmp/header", binary=True)
                if status == 0:
                    self.assertEqual(written[:8], b"\x8e\xad\xe8\x01\x00\x00\x00\x00")
                else:
                    self.assertEqual(written, b"")

    def run_delta_case(self, dev):
        seen = len(requests_seen(self.request_log))
        r = self.updater(dev, "--no-reboot")
        fetched = [p for p in self.requests_since(seen) if p.endswith("rpm")]
        report = json.loads(dev.read("/var/lib/updater/last-run.json"))
        return r, fetched, report

    def assertDeltaInstalled(self, dev, r):
        self.assertExit(r, 0)
        self.assertEqual(dev.read("/opt/updater-test/data"), DELTA_FILES_NEW["/opt/updater-test/data"])
        self.assertIn("delta-a-2.0", self.installed(dev))

    def test_delta_rebuilds_the_package_and_falls_back_when_it_cannot(self):
        new_size = len(self.new_bytes)
        drpm_size = os.path.getsize(os.path.join(self.delta_repo, DRPM))
        self.assertLess(drpm_size * 2, new_size)
        damaged = os.path.join(tempfile.mkdtemp(dir=self.work), "repo")
        shutil.copytree(self.delta_repo, damaged)
        with open(os.path.join(damaged, DRPM), "r+b") as stream:
            stream.seek(drpm_size // 2)
            stream.write(b"\xff" * 16)
        # (case, change on the device, repository, download attributes, records, package files fetched,
        #  bytes saved)
        cases = [
            ("delta applies", None, None, "", [
                "INFO: rebuilt '%s' from delta '%s' (%d bytes)" % (DELTA_NEW, DRPM, drpm_size)],
             ["/" + ALPHA, "/" + BETA, "/" + DRPM], new_size - drpm_size),
            ("installed file changed", "sed -i 's/line 000100/LINE 000100/' /opt/updater-test/data", None, "", [
                "INFO: installed files do not allow a delta for '%s'; fetching the whole package" % DELTA_NEW],
             ["/" + ALPHA, "/" + BETA, "/" + DELTA_NEW], 0),
            ("damaged delta", None, damaged, "", [
                "WARNING: delta '%s' does not match its checksum; fetching the whole package '%s'" % (DRPM, DELTA_NEW)],
             ["/" + ALPHA, "/" + BETA, "/" + DRPM, "/" + DELTA_NEW], 0),
            ("deltas off", None, None, 'deltas="false"', [], ["/" + ALPHA, "/" + BETA, "/" + DELTA_NEW], 0),
            # an applydeltarpm that rebuilds a file of the right size and the wrong content
            ("rebuilt file of the right size, wrong content",
             "printf '#!/bin/sh\\ncase \"$1\" in -c) exit 0;; esac\\nhead -c %d /dev/zero > \"$2\"\\n' "
             "> /usr/bin/applydeltarpm" % new_size, None, "", [
                 "WARNING: delta '%s' rebuilt a file that does not match the package's checksum; "
                 "fetching the whole package '%s'" % (DRPM, DELTA_NEW)],
             ["/" + ALPHA, "/" + BETA, "/" + DRPM, "/" + DELTA_NEW], 0),
        ]
        for case, change, root, download, records, fetched_files, saved in cases:
            with self.subTest(case=case):
                dev = self.delta_device({}, root=root, download=download)
                if change:
                    dev.run(change, check=True)
                r, fetched, report = self.run_delta_case(dev)
                self.assertRecordsMatch(r, ["INFO: downloading 3 packages"] + records + ["INFO: packages installed OK"])
                self.assertExit(r, 0)
                self.assertEqual(sorted(fetched), sorted(fetched_files))
                self.assertEqual(report["deltaSavedBytes"], saved)
                self.assertIn("delta-a-2.0", self.installed(dev))
                self.assertEqual(dev.listdir(REPO_CACHE + "/deltas") if dev.exists(REPO_CACHE + "/deltas") else [], [])
                if download:
                    self.assertNotIn("prestodelta", " ".join(requests_seen(self.request_log)))
                dev.close()


if __name__ == "__main__":
    unittest.main()
