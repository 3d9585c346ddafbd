"""A fleet of devices on one machine: N device sandboxes, each in its own network namespace
with one veth on a bridge, updating from one origin server (nginx) through one HTTP cache
(squid), and pushing every run report to a collector beside them.

    hub (a device sandbox's network namespace, host filesystem)
      br0 10.77.0.1/16
        nginx  :8080  the origin, serving REPO_ROOT/current (a link switched per revision)
        squid  :3128  the cache every device uses as its proxy
        sink   :9090  tests/e2e/servers/reportsink.py, keeping every pushed report
    device i (a device sandbox: mount, network and PID namespaces)
      eth0 10.77.x.y/16, the updater configured for the origin, the proxy and the push

Phases (Fleet.phase; Fleet.reboot between them as the boot does): every device runs the updater at once with the random start delay
scaled down to WAIT seconds; the phase ends when every device's run has ended. What the
origin, the cache and the collector saw in the phase's time window is its measurement
(analyse): requests and bytes at the origin per device, the cache's hit ratio, the arrivals
at the cache against the uniform spread the random delay predicts, the time until the
whole fleet was done, and every device's outcome from the report it pushed.

Used by bench/fleet/run (the full form, N up to 200) and tests/e2e/test_fleet_bench.py (the short
form that CI runs).
"""
import collections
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
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
E2E = os.path.join(SOURCE, "tests", "e2e")
sys.path.insert(0, E2E)

import rpmfixtures  # noqa: E402
from device import Device  # noqa: E402

SINK = os.path.join(E2E, "servers", "reportsink.py")
HUB_ADDRESS = "10.77.0.1"
PREFIX = 16
ORIGIN_PORT = 8080
SQUID_PORT = 3128
SINK_PORT = 9090
VERSION = "1.8.2"
RELEASE = "qel-release"
# The packages of the product: the release package and the applications; a new revision
# of the repository brings a new version of each (20 packages).
APPS = ["app%02d" % i for i in range(1, 20)]
PAYLOAD_BYTES = 96 * 1024

HOOK = "#!/bin/sh\nexit 0\n"

NGINX_CONF = """daemon off;
master_process on;
worker_processes 2;
user root root;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path %(dir)s/tmp-body;
    proxy_temp_path %(dir)s/tmp-proxy;
    fastcgi_temp_path %(dir)s/tmp-fastcgi;
    uwsgi_temp_path %(dir)s/tmp-uwsgi;
    scgi_temp_path %(dir)s/tmp-scgi;
    types { application/x-rpm rpm; application/xml xml; }
    default_type application/octet-stream;
    log_format fleet '$msec $remote_addr $request_method $uri $status $bytes_sent';
    server {
        listen %(address)s:%(port)d;
        root %(root)s;
        access_log %(dir)s/access.log fleet;
        location / { try_files $uri =404; }
    }
}
"""

SQUID_CONF = """http_port %(address)s:%(port)d
pid_filename %(dir)s/squid.pid
cache_dir ufs %(dir)s/cache 512 16 256
cache_mem 128 MB
maximum_object_size 64 MB
maximum_object_size_in_memory 4 MB
coredump_dir %(dir)s
logformat fleet %%ts.%%03tu %%>a %%rm %%Ss/%%03>Hs %%<st %%ru
access_log stdio:%(dir)s/access.log fleet
cache_log %(dir)s/cache.log
cache_store_log none
cache_effective_user proxy
pinger_enable off
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
# Concurrent misses of one object become one request to the origin.
collapsed_forwarding on
# The origin sends no expiry: its files count as fresh for an hour (the index is fetched
# past the caches by the updater itself).
refresh_pattern . 60 20%% 1440
acl fleet src %(network)s
http_access allow fleet
http_access deny all
"""


def _package(outdir, name, version, key):
    # Incompressible content of a fixed size, different per package and version: the bytes
    # the fleet moves are the package sizes.
    rng = random.Random("%s-%s" % (name, version))
    content = "".join("%016x\n" % rng.getrandbits(64) for _ in range(PAYLOAD_BYTES // 17))
    path = rpmfixtures.build_rpm(outdir, name, version, files={"/opt/fleet/%s.dat" % name: content},
                                 uncompressed=True)
    return rpmfixtures.sign_rpm(path, key)


def publish(directory, rpms, key, timestamp):
    """A signed repository of the packages whose timestamps all read timestamp: the
    revisions of the fleet are dated, so that a later one is always newer (a device refuses
    an index older than the one it accepted) and a rollout's ramp stands where it should."""
    os.makedirs(directory, exist_ok=True)
    for rpm in rpms:
        target = os.path.join(directory, os.path.basename(rpm))
        shutil.copyfile(rpm, target)
        # Dated like the revision, as a publisher's files are: a cache does not keep a file
        # that was modified in the second it fetches it (squid would pass every request on).
        os.utime(target, (timestamp, timestamp))
    subprocess.run(["createrepo_c", "--quiet", "--no-database", "--checksum", "sha256",
                    "--revision=%d" % timestamp, "--set-timestamp-to-revision", directory], check=True)
    repomd = os.path.join(directory, "repodata", "repomd.xml")
    rpmfixtures.sign_file(repomd, key, output=repomd + ".asc")
    # The index and its signature dated too: two revisions made in one second, with an
    # index of the same size, would otherwise carry the same validators (nginx's ETag is
    # the time and the size), and a device asking with the last one's would be told
    # "not modified".
    for name in os.listdir(os.path.join(directory, "repodata")):
        os.utime(os.path.join(directory, "repodata", name), (timestamp, timestamp))


# The dates of the first two revisions: long past, before any rollout's revision.
REVISION_TIMES = {1: 1700000000, 2: 1700086400}


class FleetFixtures:
    """The key, the installed packages with their rpm database, and two revisions of the
    repository: 1 holds what is installed, 2 a new version of all 20 packages."""

    def __init__(self, work):
        self.work = work
        key = rpmfixtures.make_key(os.path.join(work, "key"))
        installed = [rpmfixtures.sign_rpm(rpmfixtures.build_rpm(
            os.path.join(work, "installed"), "updater", VERSION, provides=["updater-running = " + VERSION]), key)]
        installed += [_package(os.path.join(work, "installed"), name, "1.0", key) for name in [RELEASE] + APPS]
        newer = [_package(os.path.join(work, "newer"), name, "2.0", key) for name in [RELEASE] + APPS]
        # The revision after it, published at the time of the phase that rolls it out (its
        # timestamps decide where the rollout's ramp stands): packages only.
        self.rollout_rpms = [_package(os.path.join(work, "rollout"), name, "3.0", key) for name in [RELEASE] + APPS]
        self.rollout_rpms.append(installed[0])
        self.key_dir = os.path.join(work, "key")
        self.revisions = {}
        for revision, rpms in ((1, installed), (2, newer + installed[:1])):
            directory = os.path.join(work, "repos", "r%d" % revision)
            publish(directory, rpms, key, REVISION_TIMES[revision])
            self.revisions[revision] = directory
        self.rpmdb = os.path.join(work, "rpmdb")
        rpmfixtures.make_rpmdb(self.rpmdb, installed, keys=[key])
        self.package_bytes = sum(os.path.getsize(p) for p in newer)
        key.close()


def fleet_fixtures(work):
    """The fixtures, built once per build tree when UPDATER_FIXTURE_CACHE is set."""
    from updatecase import shared_fixtures
    return shared_fixtures(FleetFixtures, work)


def device_address(index):
    # 10.77.0.2 onwards, within the hub's /16
    number = index + 2
    return "10.77.%d.%d" % (number // 256, number % 256)


def device_config(index, wait_push=30, rollout_hours=None):
    return "\n".join([
        '<?xml version="1.0"?>',
        "<updater>",
        '<rollout hours="%d"/>' % rollout_hours if rollout_hours else "",
        '<repository id="fleet"><name>Fleet repository</name>'
        '<location href="http://%s:%d/repo/"/></repository>' % (HUB_ADDRESS, ORIGIN_PORT),
        '<log level="info"><logger type="stderr"/></log>',
        "<product><name>Fleet product</name><packages>"
        "<release><package><name>%s</name></package></release></packages></product>" % RELEASE,
        '<report><push url="http://%s:%d/reports/dev-%03d" timeout="%d" attempts="3"/></report>'
        % (HUB_ADDRESS, SINK_PORT, index, wait_push),
        "</updater>", ""])


class FleetError(RuntimeError):
    pass


class Fleet:
    """The hub with its servers and N devices; a context manager that tears all down."""

    def __init__(self, count, work, fixtures, log=print):
        self.count = count
        self.work = work
        self.fx = fixtures
        self.log = log
        self.hub = None
        self.devices = []
        self.phases = []

    # ------------------------------------------------------------------ set-up

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for dev in self.devices:
            dev.close()
        self.devices = []
        if self.hub is not None:
            self.hub.close()
            self.hub = None

    def ip(self, pid, *args):
        result = subprocess.run(["nsenter", "-t", str(pid), "-n", "ip"] + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            raise FleetError("ip %s: %s" % (" ".join(args), result.stdout.strip()))

    def start(self):
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o755)
        self.hub = Device()
        self.hub.start()
        hub = self.hub._pid
        self.ip(hub, "link", "add", "br0", "type", "bridge")
        self.ip(hub, "addr", "add", "%s/%d" % (HUB_ADDRESS, PREFIX), "dev", "br0")
        self.ip(hub, "link", "set", "br0", "up")
        self.repo_root = os.path.join(self.work, "origin")
        os.makedirs(self.repo_root, exist_ok=True)
        self.set_revision(1)
        self.start_origin()
        self.start_squid()
        self.start_sink()
        started = time.monotonic()
        for index in range(self.count):
            self.devices.append(self.make_device(index))
        self.setup_seconds = time.monotonic() - started
        self.log("fleet: %d devices up in %.1f s" % (self.count, self.setup_seconds))

    def make_device(self, index):
        dev = Device()
        dev.start()
        hub = self.hub._pid
        veth = "d%d" % index
        self.ip(hub, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", str(dev._pid))
        self.ip(hub, "link", "set", veth, "master", "br0", "up")
        self.ip(dev._pid, "addr", "add", "%s/%d" % (device_address(index), PREFIX), "dev", "eth0")
        self.ip(dev._pid, "link", "set", "eth0", "up")
        shutil.copytree(os.path.join(self.fx.rpmdb, "var/lib/rpm"), dev.path("/var/lib/rpm"), dirs_exist_ok=True)
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater"):
            dev.mkdir(folder)
        dev.write("/etc/machine-id", "%032x\n" % (0xf1ee7000 + index))
        dev.write("/etc/updater.conf", device_config(index))
        dev.write("/etc/network/qelproxy.conf", '<proxyconf><proxy server="%s" port="%d" bypassLocalNetwork="off"/>'
                  '</proxyconf>\n' % (HUB_ADDRESS, SQUID_PORT))
        dev.write("/usr/lib/updater/hook", HOOK, mode=0o755)
        return dev

    def publish_rollout(self, published, hours):
        """Revision 3, its timestamps at published (seconds since the epoch), and every
        device told to roll new revisions out over hours: at now, the share of the fleet
        due is (now - published) / (hours x 3600)."""
        directory = os.path.join(self.work, "r3")
        key = rpmfixtures.load_key(self.fx.key_dir)
        try:
            publish(directory, self.fx.rollout_rpms, key, published)
        finally:
            key.close()
        self.fx.revisions[3] = directory
        for index, dev in enumerate(self.devices):
            dev.write("/etc/updater.conf", device_config(index, rollout_hours=hours))

    def set_revision(self, revision):
        """Points the origin at a revision of the repository (a link replaced at once)."""
        link = os.path.join(self.repo_root, "repo")
        temporary = link + ".new"
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.symlink(self.fx.revisions[revision], temporary)
        os.replace(temporary, link)

    def _wait_for(self, what, ready, timeout=30):
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline:
                raise FleetError("%s did not start" % what)
            time.sleep(0.05)

    def _answers(self, port, path, proxy=False):
        """Whether an HTTP request from the hub gets an answer (any status)."""
        url = "http://%s:%d%s" % (HUB_ADDRESS, ORIGIN_PORT if proxy else port, path)
        code = ("import urllib.request as u, sys\n"
                "o = u.build_opener(u.ProxyHandler({'http': 'http://%s:%d'} if %r else {}))\n"
                "try:\n    o.open(%r, timeout=5).read()\nexcept u.HTTPError:\n    pass\n"
                % (HUB_ADDRESS, port, proxy, url))
        probe = self.hub.spawn([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return probe.wait(timeout=30) == 0

    def start_origin(self):
        self.nginx_dir = os.path.join(self.work, "nginx")
        os.makedirs(self.nginx_dir, exist_ok=True)
        conf = os.path.join(self.nginx_dir, "nginx.conf")
        with open(conf, "w") as stream:
            stream.write(NGINX_CONF % {"dir": self.nginx_dir, "address": HUB_ADDRESS, "port": ORIGIN_PORT,
                                       "root": self.repo_root})
        self.nginx = self.hub.spawn(["nginx", "-p", self.nginx_dir, "-e", os.path.join(self.nginx_dir, "error.log"),
                                     "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_for("nginx", lambda: self._answers(ORIGIN_PORT, "/"))
        self.origin_log = os.path.join(self.nginx_dir, "access.log")

    def start_squid(self):
        self.squid_dir = os.path.join(self.work, "squid")
        os.makedirs(os.path.join(self.squid_dir, "cache"), exist_ok=True)
        conf = os.path.join(self.squid_dir, "squid.conf")
        with open(conf, "w") as stream:
            stream.write(SQUID_CONF % {"dir": self.squid_dir, "address": HUB_ADDRESS, "port": SQUID_PORT,
                                       "network": "%s/%d" % (HUB_ADDRESS.rsplit(".", 2)[0] + ".0.0", PREFIX)})
        for path in (self.squid_dir, os.path.join(self.squid_dir, "cache")):
            shutil.chown(path, "proxy", "proxy")
        created = self.hub.spawn(["squid", "-N", "-z", "-f", conf], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        output = created.communicate(timeout=120)[0]
        if created.returncode != 0:
            raise FleetError("squid -z failed: " + output[-1000:])
        self.squid = self.hub.spawn(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self._wait_for("squid", lambda: self._answers(SQUID_PORT, "/", proxy=True), timeout=60)
        self.squid_log = os.path.join(self.squid_dir, "access.log")

    def start_sink(self):
        self.sink_dir = os.path.join(self.work, "sink")
        self.sink_bodies = os.path.join(self.sink_dir, "bodies")
        os.makedirs(self.sink_bodies, exist_ok=True)
        self.sink_log = os.path.join(self.sink_dir, "requests.log")
        port_file = os.path.join(self.sink_dir, "port")
        self.sink = self.hub.spawn([sys.executable, SINK, "--bind", HUB_ADDRESS, "--port", str(SINK_PORT),
                                    "--port-file", port_file, "--log", self.sink_log, "--keep", self.sink_bodies],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_for("report sink", lambda: os.path.exists(port_file))

    # ------------------------------------------------------------------ phases

    def reboot(self):
        """What the boot after an update does for the updater: the service's first start of
        a boot removes a status file that says REBOOTING."""
        for dev in self.devices:
            if (dev.read("/var/lib/updater/status") or "").strip() == "REBOOTING":
                dev.remove("/var/lib/updater/status")

    def phase(self, name, wait, revision=None, args=(), timeout=None):
        """Every device runs the updater at once with a random delay of up to wait seconds;
        returns the phase's record (its window and each device's run)."""
        if revision is not None:
            self.set_revision(revision)
        timeout = timeout or wait + 300
        runs = [None] * self.count
        lock = threading.Lock()

        def run(index):
            dev = self.devices[index]
            started = time.time()
            result = dev.run(["updater", "--max-wait-time=%d" % wait if wait > 0 else "--max-wait-time=-1"]
                             + list(args), timeout=timeout, settle=False)
            drawn = re.search(r"^INFO: waiting (\d+) secs before connection$", result.stderr, re.MULTILINE)
            with lock:
                runs[index] = {"started": started, "ended": time.time(), "exit": result.returncode,
                               "drawn": int(drawn.group(1)) if drawn else None, "stderr": result.stderr[-2000:]}

        began = time.time()
        # One thread per device: each waits in its own random delay, as a fleet does.
        with ThreadPoolExecutor(max_workers=self.count) as pool:
            list(pool.map(run, range(self.count)))
        # The access logs are written a moment after the answer.
        time.sleep(1.0)
        record = {"name": name, "wait": wait, "revision": revision, "began": began, "ended": time.time(),
                  "runs": runs}
        self.phases.append(record)
        return record

    # ------------------------------------------------------------------ measurements

    @staticmethod
    def _lines(path):
        try:
            with open(path) as stream:
                return [line.split() for line in stream if line.strip()]
        except FileNotFoundError:
            return []

    def pushed(self, began, ended):
        """(time, URL path, report, bytes) of every report pushed in the window, oldest first."""
        reports = []
        for number, line in enumerate(self._lines_json(self.sink_log), start=1):
            if line["method"] != "POST" or not began <= line["time"] <= ended:
                continue
            path = os.path.join(self.sink_bodies, "%06d.json" % number)
            with open(path) as stream:
                reports.append((line["time"], line["path"], json.load(stream), line["length"]))
        return reports

    @staticmethod
    def _lines_json(path):
        try:
            with open(path) as stream:
                return [json.loads(line) for line in stream if line.strip()]
        except FileNotFoundError:
            return []

    def analyse(self, record):
        began, ended, count, wait = record["began"], record["ended"], self.count, record["wait"]
        origin = [f for f in self._lines(self.origin_log) if began <= float(f[0]) <= ended]
        kinds = collections.Counter()
        kind_bytes = collections.Counter()
        for f in origin:
            uri = f[3]
            kind = "index" if uri.endswith(("repomd.xml", "repomd.xml.asc")) else \
                "package" if uri.endswith(".rpm") else "metadata"
            kinds[kind] += 1
            kind_bytes[kind] += int(f[5])
        origin_bytes = sum(int(f[5]) for f in origin)
        squid = [f for f in self._lines(self.squid_log) if began <= float(f[0]) <= ended and f[2] == "GET"]
        hits = [f for f in squid if "HIT" in f[3].split("/")[0]]
        served = sum(int(f[4]) for f in squid)
        hit_bytes = sum(int(f[4]) for f in hits)
        # Arrivals: each device's first request at the cache, against its run's start.
        first = {}
        for f in squid:
            first.setdefault(f[1], float(f[0]))
        starts = {device_address(i): run["started"] for i, run in enumerate(record["runs"])}
        delays = sorted(first[a] - starts[a] for a in first if a in starts)
        arrivals = sorted(first.values())
        # The updater draws its delay in whole seconds, 0 to wait - 1, each as likely (its
        # record "waiting N secs"): the largest distance of the drawn delays' distribution
        # from that one (Kolmogorov-Smirnov). What the arrivals add to the drawn delay is the
        # start of the run until its first request (200 runs starting at once take a while).
        drawn = sorted(run["drawn"] for run in record["runs"] if run["drawn"] is not None)
        ks = 0.0
        for i, delay in enumerate(drawn):
            if i + 1 < len(drawn) and drawn[i + 1] == delay:
                continue  # the distribution's step is taken after the last of equal values
            ks = max(ks, abs((i + 1) / len(drawn) - min(delay + 1, wait) / wait))
        overhead = sorted(first[device_address(i)] - run["started"] - run["drawn"]
                          for i, run in enumerate(record["runs"])
                          if run["drawn"] is not None and device_address(i) in first)
        per_second = collections.Counter(int(t - began) for t in arrivals)
        reports = self.pushed(began, ended)
        outcomes = collections.Counter(r["outcome"] for _t, _p, r, _n in reports)
        by_device = collections.Counter(p for _t, p, _r, _n in reports)
        runs = record["runs"]
        durations = sorted(r["ended"] - r["started"] for r in runs)
        done = max((t for t, _p, _r, _n in reports), default=ended)
        return {
            "name": record["name"], "devices": count, "wait": wait, "revision": record["revision"],
            "originRequests": len(origin), "originBytes": origin_bytes,
            "originRequestsPerDevice": len(origin) / count, "originBytesPerDevice": origin_bytes / count,
            "originByKind": dict(kinds), "originBytesByKind": dict(kind_bytes),
            "cacheRequests": len(squid), "cacheHits": len(hits),
            "hitRatio": len(hits) / len(squid) if squid else 0.0,
            "byteHitRatio": hit_bytes / served if served else 0.0,
            "cacheBytes": served, "cacheBytesPerDevice": served / count,
            "arrivals": len(first), "arrivalRatePredicted": count / wait if wait > 0 else None,
            "arrivalPeakPerSecond": max(per_second.values(), default=0),
            "arrivalSpreadKS": ks, "delays": delays, "drawnDelays": len(drawn),
            "startSecondsMedian": overhead[len(overhead) // 2] if overhead else None,
            "startSecondsMax": overhead[-1] if overhead else None,
            "arrivalTimes": [t - began for t in arrivals],
            "reportTimes": [t - began for t, _p, _r, _n in reports],
            "pushBytesPerDevice": sum(n for _t, _p, _r, n in reports) / count,
            "fleetSeconds": done - began,
            "runSecondsMedian": durations[len(durations) // 2] if durations else 0,
            "runSecondsMax": durations[-1] if durations else 0,
            "reports": len(reports), "reportsPerDevice": dict(by_device),
            "devicesReporting": len(by_device), "outcomes": dict(outcomes),
            "exitStatuses": dict(collections.Counter(r["exit"] for r in runs)),
            "failedRuns": [{"device": i, "exit": r["exit"], "stderr": r["stderr"]}
                           for i, r in enumerate(runs) if r["exit"] not in (0,)][:3],
        }


def extrapolate(update, unchanged, devices, wait):
    """What a fleet of devices with a random delay of wait seconds costs, from the measured
    per-device costs of one update and one check of an unchanged repository: per-device
    requests (the index, fetched past the caches) grow with the fleet, what the cache
    holds is fetched once."""
    def scaled(phase):
        index = phase["originByKind"].get("index", 0) / phase["devices"]
        index_bytes = phase["originBytesByKind"].get("index", 0) / phase["devices"]
        once = phase["originRequests"] - phase["originByKind"].get("index", 0)
        once_bytes = phase["originBytes"] - phase["originBytesByKind"].get("index", 0)
        return {
            "originRequests": index * devices + once,
            "originBytes": index_bytes * devices + once_bytes,
            "cacheBytes": phase["cacheBytesPerDevice"] * devices,
            "cacheRequestsPerSecond": phase["cacheRequests"] / phase["devices"] * devices / wait,
            "cacheBytesPerSecond": phase["cacheBytesPerDevice"] * devices / wait,
            "originRequestsPerSecond": (index * devices + once) / wait,
        }
    return {"devices": devices, "wait": wait, "update": scaled(update), "unchanged": scaled(unchanged),
            "arrivalsPerSecond": devices / wait}
