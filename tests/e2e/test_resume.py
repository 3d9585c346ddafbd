"""Resumable package downloads in the real program: a 50 MiB package whose connection breaks
at 80 % is continued within the run, a run killed at 80 % is continued by the next one, and
bytes that were damaged while they waited are thrown away for one whole download with cache
bypass. The test server's logs show the Range requests and every byte it sent."""
import json
import os
import random
import string
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rpmfixtures  # noqa: E402
from updatecase import SERVER, UpdateCase, config_text  # noqa: E402

BIG = "alpha-2.0-1.noarch.rpm"
PARTIAL = "/var/cache/updater/base/partial/"


class ResumableDownloads(UpdateCase):
    # One test entry: the cases share a 50 MiB package built and signed for them.
    SHARED_SET_UP = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # alpha 2.0 carries 50 MiB that hardly compress; its payload is stored as it is.
        rng = random.Random(1)
        block = "".join(rng.choice(string.ascii_letters) for _ in range(1 << 16))
        data = "".join(block[i:] + block[:i] for i in range(800))[: 50 << 20]
        big = rpmfixtures.build_rpm(os.path.join(cls.work, "big"), "alpha", "2.0",
                                    files={"/opt/alpha/data": data}, uncompressed=True)
        rpmfixtures.sign_rpm(big, cls.fx.key)
        cls.repo = os.path.join(cls.work, "repos", "big")
        others = [p for p in cls.fx.installed if not os.path.basename(p).startswith("alpha-")]
        rpmfixtures.make_repo(cls.repo, [big] + others, key=cls.fx.key)
        cls.fx.key.close()
        cls.size = os.path.getsize(os.path.join(cls.repo, BIG))

    def big_device(self, fault):
        """A device with the repository on a test server whose first answer for the big
        package has the fault (a "cut" mode of the server)."""
        dev = self.device("none")
        self.scratch = tempfile.mkdtemp(dir=self.work)
        config = os.path.join(self.scratch, "server.json")
        with open(config, "w") as stream:
            json.dump({"faults": {"/" + BIG: dict(fault, times=1)}}, stream)
        port_file = os.path.join(self.scratch, "port")
        dev.spawn([sys.executable, SERVER, "--root", self.repo, "--port-file", port_file, "--config", config,
                   "--log", os.path.join(self.scratch, "requests.log"),
                   "--sent-log", os.path.join(self.scratch, "sent.log")],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "test server did not start")
            time.sleep(0.02)
        with open(port_file) as stream:
            dev.write("/etc/updater.conf", config_text("http://127.0.0.1:%d/" % int(stream.read())))
        return dev

    def log(self, name):
        with open(os.path.join(self.scratch, name)) as stream:
            return [json.loads(line) for line in stream if line.strip()]

    def big_requests(self):
        return [r for r in self.log("requests.log") if r["path"] == "/" + BIG]

    def sent_for_big(self):
        return sum(entry["sent"] for entry in self.log("sent.log") if entry["path"] == "/" + BIG)

    def assertInstalledAndClean(self, dev, r):
        self.assertExit(r, 0)
        self.assertIn("alpha-2.0", self.installed(dev))
        self.assertEqual(dev.listdir(PARTIAL), [])

    def test_connection_reset_at_80_percent_costs_at_most_a_quarter_more(self):
        dev = self.big_device({"mode": "cut", "at": 0.8})
        r = self.updater(dev, "--log-level", "debug", timeout=300)
        self.assertInstalledAndClean(dev, r)
        requests = self.big_requests()
        self.assertEqual(len(requests), 2, requests)
        offset = int(requests[1]["headers"]["Range"][len("bytes="):-1])
        self.assertIn("If-Range", requests[1]["headers"])
        self.assertIn("DEBUG: resuming '%s' at %d bytes" % (BIG, offset), self.records(r))
        sent = self.sent_for_big()
        self.assertLessEqual(sent, 1.25 * self.size)
        print("\nreset at 80 %%: %d bytes sent for %d (%.3f x), resumed at %d" % (
            sent, self.size, sent / self.size, offset), file=sys.stderr)

    def kill_at_80_percent(self, dev):
        """Runs the updater until 80 % of the package is in its partial file, then SIGKILL.
        (The last block the updater holds in memory, at most 256 KiB, never reaches it.)"""
        cut = int(self.size * 0.8) - 256 * 1024
        script = ("updater --max-wait-time=-1 > /dev/null 2>&1 & pid=$!\n"
                  "while [ \"$(stat -c %%s %s%s.tmp 2>/dev/null || echo 0)\" -lt %d ]; do sleep 0.05; done\n"
                  "ls %s; cat %s%s.resume; kill -KILL $pid; wait $pid; echo killed\n"
                  % (PARTIAL, BIG, cut, PARTIAL, PARTIAL, BIG))
        r = dev.run(["/bin/sh", "-c", script], timeout=300)
        self.assertIn("killed", r.stdout, r.stderr)
        # The record that lets the next run go on was there before the kill.
        self.assertIn("validator=", r.stdout)
        self.assertIn("file=%s" % BIG, r.stdout)

    def test_run_killed_at_80_percent_is_continued_by_the_next(self):
        dev = self.big_device({"mode": "cut", "at": 0.8, "then": "hang"})
        self.kill_at_80_percent(dev)
        r = self.updater(dev, "--log-level", "debug", timeout=300)
        self.assertInstalledAndClean(dev, r)
        requests = self.big_requests()
        self.assertEqual(len(requests), 2, requests)
        offset = int(requests[1]["headers"]["Range"][len("bytes="):-1])
        self.assertGreaterEqual(offset, int(self.size * 0.8) - 256 * 1024)
        self.assertIn("DEBUG: resuming '%s' at %d bytes" % (BIG, offset), self.records(r))
        sent = self.sent_for_big()
        self.assertLessEqual(sent, 1.25 * self.size)
        print("\nkilled at 80 %%: %d bytes sent for %d (%.3f x)" % (sent, self.size, sent / self.size),
              file=sys.stderr)

    def test_damaged_partial_bytes_are_discarded_for_one_whole_download(self):
        dev = self.big_device({"mode": "cut", "at": 0.8, "then": "hang"})
        self.kill_at_80_percent(dev)
        with open(dev.path(PARTIAL + BIG + ".tmp"), "r+b") as stream:
            stream.seek(4096)
            stream.write(b"damaged while the device was off")
        r = self.updater(dev, timeout=300)
        self.assertInstalledAndClean(dev, r)
        self.assertIn("WARNING: invalid checksum on '/var/cache/updater/base/packages/%s'; retrying with bypass "
                      "of http caches" % BIG, self.records(r))
        requests = self.big_requests()
        self.assertEqual(len(requests), 3, requests)
        self.assertIn("Range", requests[1]["headers"])
        # the bypass download is whole: no Range, and caches are asked for a fresh copy
        self.assertNotIn("Range", requests[2]["headers"])
        self.assertEqual(requests[2]["headers"].get("Cache-Control"), "no-cache")


if __name__ == "__main__":
    unittest.main()
