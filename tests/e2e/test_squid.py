"""Through a real HTTP cache: squid on the device's loopback, with its own configuration and
cache directory, as the proxy between the device and the repository server.

  - a device that fetches packages another device fetched before gets them from the cache:
    the repository server sees each package once, and only the index and its signature,
    which are always fetched past the caches, again;
  - a corrupted copy held by the cache is healed: the checksum fails, the second try asks
    past the caches (Cache-Control and Pragma no-cache), squid goes to the server again, and
    the good package is installed;
  - what one check of an unchanged repository costs the server: its requests and bytes.

The second device is the same sandbox made fresh again (the installed database, an empty
package and metadata cache): both have to reach the proxy on one loopback.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from device import Device  # noqa: E402
from records import RecordAssertions  # noqa: E402
from updatecase import requests_seen, serve_http  # noqa: E402

SQUID_PORT = 3128
SQUID_CONF = """http_port 127.0.0.1:%(port)d
pid_filename %(dir)s/squid.pid
cache_dir ufs %(dir)s/cache 64 16 256
coredump_dir %(dir)s
access_log stdio:%(dir)s/access.log squid
cache_log %(dir)s/cache.log
cache_store_log none
cache_effective_user proxy
pinger_enable off
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
maximum_object_size 16 MB
# The test server sends no validators: its files count as fresh for an hour.
refresh_pattern . 60 20%% 1440
acl local src 127.0.0.1/32
http_access allow local
http_access deny all
"""
INSTALLED = {"updater": dict(version="1.8.2", provides=["updater-running = 1.8.2"]),
             "alpha": dict(version="1.0"), "beta": dict(version="1.0")}
PACKAGES = ["alpha-2.0-1.noarch.rpm", "beta-2.0-1.noarch.rpm"]


@unittest.skipUnless(shutil.which("squid"), "squid is not installed")
class ThroughSquid(RecordAssertions, unittest.TestCase):
    # One test entry: the cases share a key and packages made and signed for them.
    SHARED_SET_UP = True

    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.work = tempfile.mkdtemp(prefix="updater-squid.")
        os.chmod(cls.work, 0o755)
        key = rpmfixtures.make_key(os.path.join(cls.work, "key"))
        installed = []
        for name, args in INSTALLED.items():
            installed.append(rpmfixtures.sign_rpm(rpmfixtures.build_rpm(os.path.join(cls.work, "old"), name, **args),
                                                  key))
        cls.repo = os.path.join(cls.work, "repo")
        newer = [rpmfixtures.sign_rpm(rpmfixtures.build_rpm(cls.repo, name, "2.0"), key) for name in ("alpha", "beta")]
        rpmfixtures.make_repo(cls.repo, key=key, copy=False)
        cls.good = {}
        for path in newer:
            with open(path, "rb") as stream:
                cls.good[os.path.basename(path)] = stream.read()
        cls.rpmdb = os.path.join(cls.work, "rpmdb")
        rpmfixtures.make_rpmdb(cls.rpmdb, installed, keys=[key])
        key.close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dev = self.enterContext(Device())
        scratch = tempfile.mkdtemp(dir=self.work)
        self.origin, self.origin_log = serve_http(self.dev, self.repo, os.path.join(scratch, "origin"))
        self.squid_dir = os.path.join(scratch, "squid")
        self.start_squid()
        self.dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)
        self.dev.write("/etc/network/qelproxy.conf", '<proxyconf><proxy server="127.0.0.1" port="%d" '
                       'bypassLocalNetwork="off"/></proxyconf>\n' % SQUID_PORT)
        self.dev.write("/etc/updater.conf", "\n".join([
            '<?xml version="1.0"?>', "<updater>",
            '<repository id="base"><name>Origin</name><location href="%s"/></repository>' % self.origin,
            '<log level="info"><logger type="stderr"/></log>', "</updater>", ""]))
        self.fresh_device()

    def through_squid(self, path, check):
        """Fetches origin path through squid from inside the device's network; check is a
        Python expression about the body (`body`) that must hold."""
        fetch = self.dev.spawn([sys.executable, "-c", (
            "import urllib.request as u; o = u.build_opener(u.ProxyHandler({'http': 'http://127.0.0.1:%d'})); "
            "body = o.open('%s%s').read(); assert %s") % (SQUID_PORT, self.origin, path.lstrip("/"), check)])
        return fetch.wait(timeout=30) == 0

    def start_squid(self):
        os.makedirs(os.path.join(self.squid_dir, "cache"))
        conf = os.path.join(self.squid_dir, "squid.conf")
        with open(conf, "w") as stream:
            stream.write(SQUID_CONF % {"port": SQUID_PORT, "dir": self.squid_dir})
        for folder in (os.path.dirname(self.squid_dir), self.squid_dir):
            os.chmod(folder, 0o755)
        shutil.chown(self.squid_dir, "proxy", "proxy")
        shutil.chown(os.path.join(self.squid_dir, "cache"), "proxy", "proxy")
        created = self.dev.spawn(["squid", "-N", "-z", "-f", conf], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.assertEqual(created.wait(timeout=60), 0, "squid -z failed")
        self.squid = self.dev.spawn(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = os.path.join(self.squid_dir, "cache.log")
        deadline = time.monotonic() + 30
        while True:
            accepting = False
            if os.path.exists(log):
                with open(log) as stream:
                    accepting = "Accepting HTTP Socket connections" in stream.read()
            # the log says so a moment before the proxy really answers
            if accepting and self.through_squid("/repodata/repomd.xml", "body"):
                return
            self.assertLess(time.monotonic(), deadline, "squid did not start")
            time.sleep(0.05)

    def fresh_device(self):
        """The installed packages, empty caches, a READY device."""
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater", "/var/lib/rpm"):
            self.dev.remove(folder)
            self.dev.mkdir(folder)
        shutil.copytree(os.path.join(self.rpmdb, "var/lib/rpm"), self.dev.path("/var/lib/rpm"), dirs_exist_ok=True)

    def update(self, *args):
        r = self.dev.run(["updater", "--max-wait-time=-1", "--no-reboot"] + list(args), timeout=120)
        if r.returncode != 0:
            with open(os.path.join(self.squid_dir, "cache.log")) as stream:
                sys.stderr.write("squid (%s) log:\n%s" % (self.squid.poll(), stream.read()[-600:]))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def installed(self):
        r = self.dev.run(["/usr/bin/rpm", "-qa", "--qf", "%{NAME}-%{VERSION}\\n"])
        return sorted(line for line in r.stdout.splitlines() if not line.startswith("gpg-pubkey-"))

    def squid_log(self):
        """(result code, URL path) of every request squid answered."""
        # squid writes its access log line by line, but not always at once
        time.sleep(0.3)
        entries = []
        with open(os.path.join(self.squid_dir, "access.log")) as stream:
            for line in stream:
                fields = line.split()
                if len(fields) > 6:
                    entries.append((fields[3].split("/")[0], re.sub(r"^http://[^/]+", "", fields[6])))
        return entries

    def test_a_second_device_gets_the_packages_from_the_cache(self):
        self.update()
        self.assertEqual(self.installed(), ["alpha-2.0", "beta-2.0", "updater-1.8.2"])
        first = requests_seen(self.origin_log)
        self.fresh_device()
        self.update()
        self.assertEqual(self.installed(), ["alpha-2.0", "beta-2.0", "updater-1.8.2"])
        seen = requests_seen(self.origin_log)
        for package in PACKAGES:
            self.assertEqual(seen.count("/" + package), 1, seen)
        # the second device asked the server only for what is always fetched past the caches
        self.assertEqual(sorted(seen[len(first):]), ["/repodata/repomd.xml", "/repodata/repomd.xml.asc"])
        hits = [path for result, path in self.squid_log() if "HIT" in result]
        self.assertEqual(sorted(p for p in hits if p.endswith(".rpm")), ["/" + p for p in PACKAGES])

    def test_a_poisoned_cache_entry_is_healed_by_the_second_try(self):
        # The cache takes a corrupted alpha (same size, other bytes) from a faulty server...
        alpha = os.path.join(self.repo, PACKAGES[0])
        corrupted = bytearray(self.good[PACKAGES[0]])
        corrupted[-8:] = b"poisoned"
        try:
            with open(alpha, "wb") as stream:
                stream.write(corrupted)
            self.assertTrue(self.through_squid(PACKAGES[0], "body[-8:] == b'poisoned'"))
        finally:
            # ...and the server is mended afterwards.
            with open(alpha, "wb") as stream:
                stream.write(self.good[PACKAGES[0]])
        before = len(requests_seen(self.origin_log))
        r = self.update()
        self.assertEqual(self.installed(), ["alpha-2.0", "beta-2.0", "updater-1.8.2"])
        self.assertTrue([line for line in self.records(r) if "alpha-2.0-1.noarch.rpm" in line and "checksum" in line],
                        r.stderr)
        # the first try came from the cache, the second went to the server again
        with open(self.origin_log) as stream:
            origin = [json.loads(line) for line in stream if line.strip()][before:]
        origin = [entry for entry in origin if entry["path"].endswith(".rpm")]
        self.assertEqual(sorted(entry["path"] for entry in origin), ["/" + p for p in PACKAGES])
        # squid passed the second try's demand on to the server
        retry = [entry for entry in origin if entry["path"] == "/" + PACKAGES[0]][0]
        self.assertEqual(retry["headers"].get("Cache-Control"), "no-cache", retry["headers"])
        alpha_log = [result for result, path in self.squid_log() if path == "/" + PACKAGES[0]]
        self.assertEqual(len(alpha_log), 3, alpha_log)
        self.assertIn("HIT", alpha_log[1])
        self.assertNotIn("HIT", alpha_log[2])
        # the cache holds the good copy now
        self.fresh_device()
        self.update()
        self.assertEqual(len([p for p in requests_seen(self.origin_log) if p == "/" + PACKAGES[0]]), 2)

    def test_what_a_check_of_an_unchanged_repository_costs_the_server(self):
        self.update("--check-only")
        before = len(requests_seen(self.origin_log))
        self.update("--check-only")
        with open(self.origin_log) as stream:
            entries = [json.loads(line) for line in stream if line.strip()][before:]
        seen = [entry["path"] for entry in entries]
        # the primary list is not fetched again: its cached copy matches the index
        self.assertEqual(seen, ["/repodata/repomd.xml", "/repodata/repomd.xml.asc"])
        bodies = sum(os.path.getsize(os.path.join(self.repo, path.lstrip("/"))) for path in seen)
        # request line and headers as the server received them (names and values, CRLFs)
        asked = sum(len("%s %s HTTP/1.1\r\n" % (e["method"], e["target"]))
                    + sum(len("%s: %s\r\n" % item) for item in e["headers"].items()) + 2 for e in entries)
        sys.stderr.write("one check of an unchanged repository: %d requests, %d bytes asked, %d bytes of bodies\n"
                         % (len(seen), asked, bodies))


if __name__ == "__main__":
    unittest.main()
