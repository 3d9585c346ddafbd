"""Hostile servers and proxies against the real program: servers that challenge without
end, alone, behind a redirect and as a proxy; a proxy that opens the tunnel of an "https"
repository and then leaves it silent. Every run ends in bounded time with the records of a
refused credential or a stalled transfer, and no secret reaches any output."""
import hashlib
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_net import DEFAULT_USER, EEPROM_RECORD, SERIAL, NetworkCase, default_password  # noqa: E402
from device import Device  # noqa: E402
from updatecase import SERVER, UpdateCase, config_text  # noqa: E402

INDEX = "repodata/repomd.xml"
LOG_TO = "/var/log/updater-trace.log"
PROXY_PASSWORD = "proxy-pw-4711"
FILE_PASSWORD = "file-pw-0815"


class HostileServers(NetworkCase):

    def run_traced(self, dev, env=None, timeout=60):
        started = time.monotonic()
        r = dev.run(["updater", "--max-wait-time=-1", "--log-level", "trace", "--log-to", LOG_TO], env=env,
                    timeout=timeout)
        return r, time.monotonic() - started

    def use_proxy(self, dev, port, bypass="on"):
        dev.write("/etc/network/qelproxy.conf",
                  '<proxyconf><proxy server="127.0.0.1" port="%d" username="pxuser" password="%s" '
                  'bypassLocalNetwork="%s"/></proxyconf>\n' % (port, PROXY_PASSWORD, bypass))

    def assertNoSecret(self, dev, r):
        output = r.stdout + r.stderr + (dev.read("/var/log/updater/lastlog") or "") + (dev.read(LOG_TO) or "")
        self.assertIn("TRACE: ", output)
        for secret in (PROXY_PASSWORD, FILE_PASSWORD, default_password(EEPROM_RECORD)):
            self.assertNotIn(secret, output)

    def test_endless_challenges_end_as_an_authentication_failure(self):
        users = {"fileuser": FILE_PASSWORD, DEFAULT_USER: default_password(EEPROM_RECORD)}
        stale = {"path": "/", "scheme": "Digest", "realm": "updates", "users": users, "hostile": "stale"}
        alternate = {"path": "/", "realm": "updates", "users": users, "hostile": "alternate"}
        server_failed = "ERROR: failed fetching '%s' (authentication failed on server)" % INDEX
        proxy_failed = "ERROR: failed fetching '%s' (authentication failed on proxy)" % INDEX
        proxy_hint = "ERROR: make sure the proper username and password are configured in the proxy settings"
        cases = [
            # name, server config, through a proxy, the records in order
            ("stale nonce", {"auth": [stale]}, None, [server_failed]),
            ("basic and digest by turns", {"auth": [alternate]}, None, [server_failed]),
            ("behind redirects", {"redirects": {"/" + INDEX: {"location": "/hop/2/moved/" + INDEX}},
                                  "auth": [dict(stale, path="/moved/")]}, None, [server_failed]),
            ("stale proxy nonce", {"proxy_auth": {"user": "pxuser", "password": PROXY_PASSWORD,
                                                  "scheme": "Digest", "hostile": "stale"}},
             "proxy", [proxy_failed, proxy_hint]),
            ("proxy Basic and Digest by turns", {
                "proxy_auth": {"user": "pxuser", "password": PROXY_PASSWORD, "hostile": "alternate"}},
             "proxy", [proxy_failed, proxy_hint]),
        ]
        for name, config, proxy, records in cases:
            with self.subTest(name):
                dev = self.net_device()
                if proxy:
                    port = self.serve(dev, "proxy", config, ["--proxy"])
                    self.use_proxy(dev, port)
                    location, log = "http://remote.test:8080/", "proxy"
                else:
                    location, log = "http://local.test:%d/" % self.serve(dev, "web", config), "web"
                dev.write("/etc/tovalin/qelpasswd.xml",
                          "<credits xmlns:xlink='http://www.w3.org/1999/xlink'>"
                          "<creditentials xlink:href='%s' username='fileuser' password='%s'/></credits>\n"
                          % (location, FILE_PASSWORD))
                self.configure(dev, location)
                r, seconds = self.run_traced(dev)
                self.assertExit(r, 1)
                self.assertRecordsInOrder(r, records + ["ERROR: could not update repository data",
                                                        "INFO: --- EXIT ERROR ---"])
                self.assertLess(seconds, 30)
                # one request and at most five answered challenges per redirect hop, no retry
                challenged = [x for x in self.requests(log) if x["path"].endswith(INDEX)]
                self.assertLessEqual(len(challenged), 6 + 3, challenged)
                self.assertNoSecret(dev, r)
                self.assertEqual(dev.listdir("/var/cache/updater/base/packages")
                                 if dev.exists("/var/cache/updater/base/packages") else [], [])
                dev.close()

    def https_behind_proxy(self, connect):
        """A device whose "https" repository is reached through a proxy's tunnel."""
        dev = self.net_device()
        ca = os.path.join(self.scratch, "ca")
        subprocess.run([sys.executable, SERVER, "--make-ca", ca, "--names", "127.0.0.1"], check=True)
        with open(os.path.join(ca, "ca.pem")) as stream:
            dev.add_ca_certificate(stream.read())
        secure = self.serve(dev, "secure", None,
                            ["--tls", os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")])
        proxy = self.serve(dev, "proxy", {"connect": connect,
                                          "proxy_auth": {"user": "pxuser", "password": PROXY_PASSWORD}}, ["--proxy"])
        # The servers run outside the device's files: the tunnel's target is an address.
        self.use_proxy(dev, proxy, bypass="off")
        self.configure(dev, "https://127.0.0.1:%d/" % secure)
        return dev

    def test_https_through_the_proxy_tunnel(self):
        dev = self.https_behind_proxy("tunnel")
        self.check(dev)
        tunnels = [x for x in self.requests("proxy") if x["method"] == "CONNECT"]
        self.assertTrue(tunnels)
        self.assertTrue(all(x["target"].startswith("127.0.0.1:") for x in tunnels), tunnels)
        # the proxy sees the device's user agent too, exactly
        self.assertEqual({x["headers"].get("User-Agent") for x in tunnels}, {"B/1.8.2 (P-%s)" % SERIAL})
        self.assertIn("/" + INDEX, [x["path"] for x in self.requests("secure")])

    def test_tls_peer_silent_behind_the_proxy_tunnel(self):
        # The proxy answers CONNECT and then the far end never speaks: the handshake timer ends
        # each attempt as for a silent server reached directly.
        dev = self.https_behind_proxy("silent")
        started = time.monotonic()
        r = dev.run(["updater", "--max-wait-time=-1"], env={"UPDATER_TEST_READ_TIMEOUT": "1",
                                                            "UPDATER_TEST_CONNECT_TIMEOUT": "1"}, timeout=30)
        self.assertExit(r, 1)
        # three attempts through the tunnel (neon's first CONNECT meets the proxy's challenge)
        tunnels = [x for x in self.requests("proxy") if x["method"] == "CONNECT"]
        self.assertEqual(len([x for x in tunnels if "Proxy-Authorization" in x["headers"]]), 3, tunnels)
        self.assertRecordsInOrder(r, ["ERROR: failed getting repository resource '%s'" % INDEX,
                                      "ERROR: could not update repository data", "INFO: --- EXIT ERROR ---"])
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(self.requests("secure"), [])


# Runs as an unprivileged user who may write into the repository: swaps each named file of
# it for a link to the device's shadow file and back, as fast as it can, until killed.
ATTACKER = """
import os, sys
repo = sys.argv[1]
names = sys.argv[2:]
for name in names:
    target = os.path.join(repo, name)
    os.link(target, target + ".genuine")
    os.symlink("/etc/shadow", target + ".evil")
    os.symlink("../../repo-evil/shadow-copy", target + ".sibling")
open(os.path.join(repo, "ready"), "w").close()
n = 0
while True:
    for name in names:
        target = os.path.join(repo, name)
        for kind in ("genuine", "evil", "genuine", "sibling"):
            if os.path.lexists(target + ".new"):
                os.unlink(target + ".new")  # a rename onto the same file leaves it
            if kind == "genuine":
                os.link(target + ".genuine", target + ".new")
            else:
                os.symlink(os.readlink(target + "." + kind), target + ".new")
            os.replace(target + ".new", target)
    n += 1
"""

SHADOW_MARK = "root:SHADOW-MARK-0666:19000:0:99999:7:::"


class LocalRaces(UpdateCase):
    RUNS = 200

    def test_files_swapped_for_links_during_the_runs_never_reach_the_cache(self):
        # A local user who can write into a local repository swaps its files for links to a
        # root-only file between the updater's checks and its opens, for many runs in a row.
        # The sibling directory whose name starts like the repository's is outside as well.
        dev = self.enterContext(Device())
        shutil.copytree(os.path.join(self.fx.rpmdb, "var/lib/rpm"), dev.path("/var/lib/rpm"), dirs_exist_ok=True)
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater"):
            dev.mkdir(folder)
        shutil.copytree(self.fx.repos["three"], dev.path("/srv/repo"))
        dev.mkdir("/srv/repo-evil")
        dev.write("/etc/shadow", SHADOW_MARK + "\n", mode=0o600)
        dev.write("/srv/repo-evil/shadow-copy", SHADOW_MARK + "\n", mode=0o600)
        dev.write("/tmp/attacker.py", ATTACKER)
        dev.write("/etc/updater.conf", config_text("/srv/repo"))
        dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)
        repodata = "/srv/repo/repodata"
        names = sorted(name for name in dev.listdir(repodata))
        script = "\n".join([
            "chown -R nobody:nogroup /srv/repo",
            "setpriv --reuid=nobody --regid=nogroup --clear-groups python3 /tmp/attacker.py %s %s &"
            % (repodata, " ".join(names)),
            "attacker=$!",
            "while [ ! -e %s/ready ]; do sleep 0.05; done" % repodata,
            "leaks=0; ok=0; refused=0",
            "for i in $(seq %d); do" % self.RUNS,
            "  updater --check-only --max-wait-time=-1 > /tmp/run.log 2>&1 && ok=$((ok+1))",
            "  grep -q 'lies outside the repository' /tmp/run.log && refused=$((refused+1))",
            "  if grep -rqs SHADOW-MARK /var/cache/updater; then leaks=$((leaks+1)); "
            "grep -rls SHADOW-MARK /var/cache/updater; rm -rf /var/cache/updater/*; fi",
            "done",
            "kill $attacker || { echo the attacker did not last; exit 3; }",
            "echo \"runs %d leaks $leaks ok $ok refused $refused\"" % self.RUNS,
        ])
        r = dev.run(["/bin/sh", "-c", script], timeout=900)
        self.assertEqual(r.returncode, 0, r.stderr)
        last = r.stdout.strip().splitlines()[-1]
        runs, leaks, ok, refused = (int(word) for word in last.split()[1::2])
        self.assertEqual((runs, leaks), (self.RUNS, 0), r.stdout)
        # The attack was on during the runs: some met a link and refused it (others passed
        # between two swaps or failed a checksum, and that is all the attacker can do).
        self.assertGreater(refused, 0, r.stdout)
        self.assertLessEqual(ok + refused, 2 * self.RUNS)


VICTIM_FILES = {"passwd": "root:x:0:0::/root:/bin/sh\n", "shadow": SHADOW_MARK + "\n", "hosts": "127.0.0.1 x\n"}
AS_NOBODY = "setpriv --reuid=nobody --regid=nogroup --clear-groups "
URL_SECRET = "url-pw-2718"


class CacheAttacks(UpdateCase):
    """A local user against the cache and the files root writes: the cache upkeep must delete
    nothing outside the cache, no file of another name may be written or copied, and no
    secret of a URL may reach an output. The kernel's fs.protected_hardlinks of this machine
    keeps nobody from linking root's files; where a device without it would let the user make
    the link, the test makes it as root."""

    def victims(self, dev):
        dev.mkdir("/srv/victim")
        for name, text in VICTIM_FILES.items():
            dev.write("/srv/victim/" + name, text, mode=0o600)

    def assertVictimsIntact(self, dev):
        self.assertEqual({name: dev.read("/srv/victim/" + name) for name in VICTIM_FILES}, VICTIM_FILES)

    def test_cache_directories_that_another_user_controls_delete_nothing(self):
        refusing = "ERROR: refusing cache directory '%s' (%s)"
        others = "not owned by root or writable by others"
        cases = [
            # name, the attacker's shell text (as nobody unless "root: "), options, the ERROR
            ("--cache-dir in a directory of another user",
             "mkdir /tmp/evil && ln -s /srv/victim /tmp/evil/base", ["--cache-dir", "/tmp/evil/"],
             refusing % ("/tmp/evil/", others)),
            # root's own cache directory in one where another user may rename it away
            ("--cache-dir below a directory of another user",
             "root: mkdir -m 0777 /tmp/evil && mkdir /tmp/evil/cache", ["--cache-dir", "/tmp/evil/cache/"],
             refusing % ("/tmp/evil/cache/", "'/tmp/evil' above it is not owned by root or writable by others")),
            ("cache directory writable by others, repository cache a link",
             "root: chmod 1777 /var/cache/updater; ln -s /srv/victim /var/cache/updater/base", [],
             refusing % ("/var/cache/updater/", others)),
            ("repository cache of another user",
             "root: mkdir /var/cache/updater/base; chown nobody /var/cache/updater/base", [],
             refusing % ("/var/cache/updater/base/", others)),
            ("packages a link", "root: mkdir /var/cache/updater/base; ln -s /srv/victim /var/cache/updater/base/packages",
             [], refusing % ("/var/cache/updater/base/packages/", "a symbolic link")),
            # a link is no directory: the upkeep removes it (the link itself) with the stale files
            ("partial a link", "root: mkdir /var/cache/updater/base; ln -s /srv/victim /var/cache/updater/base/partial",
             [], None),
        ]
        for name, attack, options, record in cases:
            with self.subTest(name):
                dev = self.device("base", http=True)
                self.victims(dev)
                if attack.startswith("root: "):
                    done = dev.run(["/bin/sh", "-c", attack[len("root: "):]])
                else:
                    done = dev.run(AS_NOBODY + "/bin/sh -c '%s'" % attack)
                self.assertEqual(done.returncode, 0, done.stderr)
                started = time.monotonic()
                r = self.updater(dev, *options, timeout=120)
                self.assertLess(time.monotonic() - started, 60)
                self.assertVictimsIntact(dev)
                if record is not None:
                    self.assertIn(record, self.records(r), r.stderr)
                    self.assertNoRecord(r, "INFO: updating package(s)")
                else:
                    self.assertFalse(os.path.islink(dev.path("/var/cache/updater/base/partial")))
                    self.assertIn("INFO: updating package(s)", self.records(r))
                    continue
                # The operator removes what the attacker made; the next honest run updates.
                dev.run(["/bin/sh", "-c", "rm -rf /tmp/evil /var/cache/updater; mkdir -m 0755 /var/cache/updater"],
                        check=True)
                r = self.updater(dev)
                self.assertExit(r, 0)
                self.assertIn("INFO: updating package(s)", self.records(r))

    def test_second_names_are_never_written_or_copied(self):
        # A file: repository that a local user may write: a package's file swapped for a second
        # name of the shadow file; and second names at the report's signal file.
        dev = self.enterContext(Device())
        shutil.copytree(os.path.join(self.fx.rpmdb, "var/lib/rpm"), dev.path("/var/lib/rpm"), dirs_exist_ok=True)
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater"):
            dev.mkdir(folder)
        shutil.copytree(self.fx.repos["base"], dev.path("/srv/repo"))
        dev.write("/etc/updater.conf", config_text("/srv/repo"))
        dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)
        self.victims(dev)
        alpha = [n for n in dev.listdir("/srv/repo") if n.startswith("alpha-2")][0]
        dev.run(["/bin/sh", "-c", "chown -R nobody:nogroup /srv/repo && rm /srv/repo/%s && "
                 "ln /srv/victim/shadow /srv/repo/%s" % (alpha, alpha)], check=True)
        for name in ("last-run.json.signal", "last-run.json.new"):
            os.link(dev.path("/srv/victim/hosts"), dev.path("/var/lib/updater/" + name))
        r = self.updater(dev)
        self.assertIn("ERROR: failed copying file (a file with more than one name that not everyone may read)",
                      self.records(r), r.stderr)
        out = dev.run(["/bin/sh", "-c", "grep -rl SHADOW-MARK /var/cache/updater /var/lib/updater; true"])
        self.assertEqual(out.stdout, "")
        self.assertVictimsIntact(dev)
        self.assertEqual(os.stat(dev.path("/srv/victim/hosts")).st_mode & 0o777, 0o600)

    def test_second_name_at_a_partial_download_is_never_appended_to(self):
        # The bytes of a broken-off download beside a record that a later run continues: a
        # second name of another file there must not have the server's bytes appended to it.
        dev = self.device("base", http=True)
        self.victims(dev)
        conf = dev.read("/etc/updater.conf")
        location = conf.split('<location href="')[1].split('"')[0]
        name = [n for n in os.listdir(self.fx.repos["base"]) if n.startswith("alpha-2")][0]
        with open(os.path.join(self.fx.repos["base"], name), "rb") as stream:
            digest = hashlib.sha256(stream.read()).hexdigest()
        partial = "/var/cache/updater/base/partial/"
        dev.mkdir("/var/cache/updater/base")
        dev.mkdir(partial, mode=0o700)
        dev.write(partial + name + ".resume", 'url=%s%s%s\nchecksum=sha256:%s\nvalidator="v1"\nfile=%s\n'
                  % (location, "" if location.endswith("/") else "/", name, digest, name))
        os.link(dev.path("/srv/victim/passwd"), dev.path(partial + name + ".tmp"))
        r = self.updater(dev)
        self.assertExit(r, 0)
        self.assertIn("INFO: updating package(s)", self.records(r))
        self.assertVictimsIntact(dev)
        self.assertEqual(os.stat(dev.path("/srv/victim/passwd")).st_nlink, 1)

    def test_no_secret_of_a_repository_url_in_any_output(self):
        dev = self.device("base", http=True)
        conf = dev.read("/etc/updater.conf")
        location = conf.split('<location href="')[1].split('"')[0]
        with_secret = location.replace("://", "://updates:%s@" % URL_SECRET)
        dev.write("/etc/updater.conf", conf.replace(location, with_secret))
        # A broken-off package download leaves a record of its URL behind.
        r = self.updater(dev, "--log-level", "trace", "--log-to", "/var/log/trace.log")
        self.assertExit(r, 0)
        self.assertIn("INFO: updating package(s)", self.records(r))
        found = dev.run(["/bin/sh", "-c", "grep -rl %s /var /run /tmp; true" % URL_SECRET])
        self.assertEqual(found.stdout, "", found.stdout)
        self.assertNotIn(URL_SECRET, r.stdout + r.stderr)
        self.assertIn("updates", conf.replace(location, with_secret))
        for path in ("/var/lib/updater/last-run.json", "/var/log/updater/lastlog"):
            self.assertEqual(dev.stat(path).st_mode & 0o777, 0o600, path)


if __name__ == "__main__":
    unittest.main()
