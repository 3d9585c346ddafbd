"""Shared pieces of the update-run tests: one set of signed packages and repositories built
once per test file, and a device prepared per case with an installed package set, the
configuration, a recording hook script and (where a case needs them) stand-ins.

The installed device holds:
  updater 1.8.2 (provides updater-running = 1.8.2), the release package qel-release 1.0,
  alpha 1.0, beta 1.0, the add-on package addon-x 1.0 and gamma 1.0 of the add-on group.
The configuration names addon-x and addon-new (not installed) as add-on packages.
Newer packages are 2.0; repositories are named after what they offer (see REPOS).
"""
import fcntl
import hashlib
import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rpmfixtures  # noqa: E402
from device import Device  # noqa: E402
from records import RecordAssertions  # noqa: E402

VERSION = "1.8.2"
ADDON_GROUP = "Applications/Add-ons"
HOOK_CALLS = "/var/log/hook-calls"
HOOK_CONTROL = "/etc/hook-control"
STATUS = "/var/lib/updater/status"
UPDATE_STATE = "/var/lib/updater/update-state"

# name -> build arguments of the installed packages (version 1.0 unless stated)
INSTALLED = {
    "updater": dict(version=VERSION, provides=["updater-running = " + VERSION]),
    "qel-release": dict(version="1.0"),
    "alpha": dict(version="1.0"),
    "beta": dict(version="1.0"),
    "addon-x": dict(version="1.0"),
    "gamma": dict(version="1.0", group=ADDON_GROUP),
}

# Newer packages by a short key.
NEWER = {
    "alpha": dict(name="alpha", version="2.0"),
    "beta": dict(name="beta", version="2.0"),
    "qel-release": dict(name="qel-release", version="2.0"),
    "addon-x": dict(name="addon-x", version="2.0"),
    "gamma": dict(name="gamma", version="2.0", group=ADDON_GROUP),
    "updater": dict(name="updater", version="1.9", provides=["updater-running = 1.9"]),
    # needs a newer updater than the one running
    "alpha-needs-1.9": dict(name="alpha", version="2.0", requires=["updater-running >= 1.9"]),
    # every sense of a requirement on the running updater (1.8.2); the lower ones are met by
    # a package new to the device, so only the updater check can stop them
    "alpha-needs-gt": dict(name="alpha", version="2.0", requires=["updater-running > 1.8.2"]),
    "alpha-needs-1.8.1": dict(name="alpha", version="2.0", requires=["updater-running = 1.8.1"]),
    "alpha-needs-lt-1.8": dict(name="alpha", version="2.0", requires=["updater-running < 1.8"]),
    "compat-1.8.1": dict(name="updater-compat", version="1.0", provides=["updater-running = 1.8.1"]),
    "compat-1.7": dict(name="updater-compat", version="1.0", provides=["updater-running = 1.7"]),
    "alpha-needs-1.8.2": dict(name="alpha", version="2.0", requires=["updater-running = 1.8.2"]),
    # needs a capability that only the installed version of beta, rebuilt, or an older beta offers
    "alpha-needs-beta-feature": dict(name="alpha", version="2.0", requires=["beta-feature"]),
    "beta-same-with-feature": dict(name="beta", version="1.0", provides=["beta-feature"]),
    "beta-older-with-feature": dict(name="beta", version="0.9", provides=["beta-feature"]),
    # replaces the installed release package, so the add-on pass no longer finds its update
    "alpha-obsoletes-release": dict(name="alpha", version="2.0", obsoletes=["qel-release < 2.0"]),
    # signed by a key the device does not trust
    "alpha-other-signer": dict(name="alpha", version="2.0", signer="other"),
    # an add-on new to the device that rpm refuses: nothing provides the file it requires
    # (the updater ignores file requirements); a one-package transaction makes rpm exit 1
    "addon-new-unsatisfiable": dict(name="addon-new", version="1.0", requires=["/opt/updater-test/missing"]),
}

# repository name -> keys of NEWER it offers (plus the installed versions of everything)
REPOS = {
    "none": [],
    "full": ["alpha", "beta", "qel-release", "addon-x", "gamma"],
    "three": ["alpha", "beta", "addon-x"],
    "base": ["alpha", "beta"],
    "needs-updater": ["alpha-needs-1.9", "beta", "updater"],
    "needs-updater-missing": ["alpha-needs-1.9", "beta"],
    "needs-updater-gt": ["alpha-needs-gt", "beta", "updater"],
    "needs-updater-1.8.1": ["alpha-needs-1.8.1", "compat-1.8.1", "beta", "updater"],
    "needs-updater-lt-1.8": ["alpha-needs-lt-1.8", "compat-1.7", "beta", "updater"],
    "needs-updater-1.8.2": ["alpha-needs-1.8.2", "beta"],
    "pull-reinstall": ["alpha-needs-beta-feature", "beta-same-with-feature"],
    "pull-downgrade": ["alpha-needs-beta-feature", "beta-older-with-feature"],
    "rpm-fails": ["addon-new-unsatisfiable"],
    "inconsistent": ["alpha-obsoletes-release", "qel-release"],
    "untrusted-signer": ["alpha-other-signer", "beta"],
    # alpha's file is changed after the index was made (see TAMPERED)
    "tampered": ["alpha", "beta"],
}


# repository -> package file whose content is changed after the index was made
TAMPERED = {"tampered": "alpha-2.0-1.noarch.rpm"}


class Fixtures:
    """Keys, packages, repositories and template rpm databases, built once."""

    def __init__(self, work):
        self.work = work
        self.key = rpmfixtures.make_key(os.path.join(work, "key"))
        self.other_key = rpmfixtures.make_key(os.path.join(work, "other-key"), name="Someone Else")
        installed_dir = os.path.join(work, "installed")
        newer_dir = os.path.join(work, "newer")
        self.installed = []
        for name, args in INSTALLED.items():
            path = rpmfixtures.build_rpm(installed_dir, name, **args)
            rpmfixtures.sign_rpm(path, self.key)
            self.installed.append(path)
        self.newer = {}
        for key, args in NEWER.items():
            args = dict(args)
            name = args.pop("name")
            signer = self.other_key if args.pop("signer", None) == "other" else self.key
            outdir = os.path.join(newer_dir, key)
            path = rpmfixtures.build_rpm(outdir, name, **args)
            rpmfixtures.sign_rpm(path, signer)
            self.newer[key] = path
        self.repos = {}
        for repo, keys in REPOS.items():
            directory = os.path.join(work, "repos", repo)
            rpms = [self.newer[k] for k in keys]
            # The installed versions are offered as well: they must never be reinstalled.
            names = {NEWER[k]["name"] for k in keys}
            rpms += [p for p in self.installed if _package_name(p) not in names]
            rpmfixtures.make_repo(directory, rpms, key=self.key)
            if repo in TAMPERED:
                # same size, other bytes: only the checksum can tell
                with open(os.path.join(directory, TAMPERED[repo]), "r+b") as stream:
                    stream.seek(-8, os.SEEK_END)
                    stream.write(b"tampered")
            self.repos[repo] = directory
        self.rpmdb = os.path.join(work, "rpmdb")
        rpmfixtures.make_rpmdb(self.rpmdb, self.installed, keys=[self.key])
        self.rpmdb_nokeys = os.path.join(work, "rpmdb-nokeys")
        rpmfixtures.make_rpmdb(self.rpmdb_nokeys, self.installed)
        self.key.close()
        self.other_key.close()


def shared_fixtures(factory, work):
    """factory(work), built once per build tree and copied to work for this process.

    Every test case may run in a process of its own, and many start at once: with
    UPDATER_FIXTURE_CACHE set (ctest sets it), the first process to come builds the
    fixtures there under a lock while the others wait for it, and every process then gets
    a copy of its own, so that what a case changes (a repository re-signed, a gpg-agent
    started in the key's home) stays its own. The cache is named after the factory and the
    sources that define the fixtures; a change to them builds it anew. Without the
    variable the fixtures are built in work, as before."""
    cache = os.environ.get("UPDATER_FIXTURE_CACHE")
    if not cache:
        return factory(work)
    digest = hashlib.sha256(factory.__qualname__.encode())
    for path in sorted({sys.modules[factory.__module__].__file__, rpmfixtures.__file__, __file__}):
        with open(path, "rb") as stream:
            digest.update(stream.read())
    prefix = factory.__qualname__ + "-"
    built = os.path.join(cache, prefix + digest.hexdigest()[:16])
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, factory.__qualname__ + ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(built, "fixtures.pickle")):
            for entry in os.listdir(cache):
                if entry.startswith(prefix):
                    shutil.rmtree(os.path.join(cache, entry))
            # The object itself is rebuilt from its fields: a factory defined in a test
            # file run as a script is __main__'s, which another process cannot name.
            tree = os.path.join(built + ".partial", "tree")
            fixtures = factory(tree)
            with open(os.path.join(built + ".partial", "fixtures.pickle"), "wb") as stream:
                pickle.dump((tree, fixtures.__dict__), stream)
            os.rename(built + ".partial", built)
        with open(os.path.join(built, "fixtures.pickle"), "rb") as stream:
            tree, fields = pickle.load(stream)
        shutil.copytree(os.path.join(built, "tree"), work, symlinks=True)
    fixtures = object.__new__(factory)
    fixtures.__dict__.update(_rebased(fields, tree, os.path.abspath(work)))
    return fixtures


def _rebased(value, old, new):
    """value with every path below old (in strings, containers and objects) moved to new."""
    if isinstance(value, str):
        return new + value[len(old):] if value == old or value.startswith(old + "/") else value
    if isinstance(value, (list, tuple)):
        return type(value)(_rebased(item, old, new) for item in value)
    if isinstance(value, dict):
        return {_rebased(k, old, new): _rebased(v, old, new) for k, v in value.items()}
    if hasattr(value, "__dict__"):
        value.__dict__.update(_rebased(value.__dict__, old, new))
    return value


def _package_name(path):
    # NAME-VERSION-RELEASE.ARCH.rpm; names here hold dashes, versions do not
    base = os.path.basename(path)
    return base.rsplit("-", 2)[0]


def config_text(location, addons=True, release=True, retry_time=0):
    """The device configuration of the cases. A device retries a failed transfer for a minute by
    default; the cases retry at once (retry_time 0) unless they test the waiting itself, and
    retry_time None leaves the product's default."""
    product = ["<product>", "<name>Test product</name>", "<packages>"]
    if release:
        product.append("<release><package><name>qel-release</name></package></release>")
    if addons:
        product.append("<addons><package><name>addon-x</name></package>"
                       "<package><name>addon-new</name></package>"
                       "<group><name>%s</name></group></addons>" % ADDON_GROUP)
    product += ["</packages>", "</product>"]
    return "\n".join([
        '<?xml version="1.0"?>',
        "<updater>",
        '<repository id="base"><name>Test repository</name><location href="%s"/></repository>'
        % location,
        # on the log's line, so that the lines of what the cases add keep their numbers
        '<log level="info"><logger type="stderr"/></log>' +
        ("" if retry_time is None else '<download retry-time="%d"/>' % retry_time),
    ] + product + ["</updater>", ""])


# The hook records every call and obeys control files:
#   HOOK_CONTROL/exit-STAGE     holds an exit code for that stage
#   HOOK_CONTROL/kill-STAGE     holds N: at the N-th call of that stage the hook kills the
#                               updater (its parent) with SIGKILL
#   HOOK_CONTROL/term-STAGE     the same with SIGTERM, and the hook goes on normally
#   HOOK_CONTROL/die-STAGE      the hook kills itself with SIGKILL
HOOK = textwrap.dedent("""\
    #!/bin/sh
    echo "$*" >> %(calls)s
    control=%(control)s
    if [ -f "$control/kill-$1" ]; then
        n=$(grep -c "^$1 " %(calls)s)
        if [ "$n" = "$(cat "$control/kill-$1")" ]; then
            kill -KILL $PPID
            exit 0
        fi
    fi
    if [ -f "$control/term-$1" ]; then
        kill -TERM $PPID
    fi
    if [ -f "$control/die-$1" ]; then
        kill -KILL $$
    fi
    if [ -f "$control/exit-$1" ]; then
        exit "$(cat "$control/exit-$1")"
    fi
    exit 0
    """) % {"calls": HOOK_CALLS, "control": HOOK_CONTROL}


def rpm_standin(action):
    """A shell script put before the real rpm on PATH (STANDIN_RPM):
      kill-self         rpm is killed by SIGKILL while it installs
      kill-self-second  the same at the second rpm run; the first one is the real rpm
      kill-parent       the updater is killed (SIGKILL) while it waits for rpm
      term-parent       the updater gets SIGTERM, then the real rpm installs"""
    body = {
        "kill-self": "kill -KILL $$\n",
        "kill-self-second": ('echo run >> /var/log/rpm-standin-runs\n'
                             '[ "$(wc -l < /var/log/rpm-standin-runs)" -ge 2 ] && kill -KILL $$\n'
                             'exec /usr/bin/rpm "$@"\n'),
        "kill-parent": "kill -KILL $PPID\nexit 0\n",
        "term-parent": 'kill -TERM $PPID\nexec /usr/bin/rpm "$@"\n',
    }[action]
    return "#!/bin/sh\n" + body


SERVER = os.path.join(HERE, "servers", "testserver.py")
STANDIN_RPM = "/usr/local/bin/rpm"


def serve_http(dev, root, scratch, faults=None):
    """Starts the test server on the device's loopback serving root; returns (URL, log path).
    faults maps request paths to fault modes of the server (e.g. "hang")."""
    os.makedirs(scratch, exist_ok=True)
    port_file = os.path.join(scratch, "port")
    log = os.path.join(scratch, "requests.log")
    argv = [sys.executable, SERVER, "--root", root, "--port-file", port_file, "--log", log]
    if faults:
        config = os.path.join(scratch, "server.json")
        with open(config, "w") as stream:
            json.dump({"faults": {path: {"mode": mode} for path, mode in faults.items()}}, stream)
        argv += ["--config", config]
    dev.spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(port_file):
        if time.monotonic() > deadline:
            raise RuntimeError("test server did not start")
        time.sleep(0.02)
    with open(port_file) as stream:
        port = int(stream.read())
    return "http://127.0.0.1:%d/" % port, log


def requests_seen(log):
    try:
        with open(log) as stream:
            return [json.loads(line)["path"] for line in stream if line.strip()]
    except FileNotFoundError:
        return []


class UpdateCase(RecordAssertions, unittest.TestCase):
    """Base of the update-run tests: fixtures once per class, a fresh device per case.
    A subclass with fixtures of its own names their class in FIXTURES."""

    FIXTURES = Fixtures
    WORK_PREFIX = "updater-update-test."

    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.work = tempfile.mkdtemp(prefix=cls.WORK_PREFIX)
        cls.fx = shared_fixtures(cls.FIXTURES, os.path.join(cls.work, "fixtures"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def device(self, repo="full", http=False, keys=True, hook=True, faults=None, rpmdb=None):
        """A device with the installed packages (those of the rpm database root rpmdb, when
        given), the configuration for the repository (a file: path bound into the device,
        or HTTP on its loopback) and the recording hook."""
        dev = self.enterContext(Device())
        scratch = tempfile.mkdtemp(dir=self.work)
        source = self.fx.repos[repo]
        rpmdb = rpmdb or (self.fx.rpmdb if keys else self.fx.rpmdb_nokeys)
        shutil.copytree(os.path.join(rpmdb, "var/lib/rpm"), dev.path("/var/lib/rpm"), dirs_exist_ok=True)
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater", HOOK_CONTROL):
            dev.mkdir(folder)
        if http:
            location, self.request_log = serve_http(dev, source, scratch, faults)
        else:
            dev.mkdir("/srv/repo")
            dev.bind_file(source, "/srv/repo")
            location = "/srv/repo"
        dev.write("/etc/updater.conf", config_text(location))
        if hook:
            dev.write("/usr/lib/updater/hook", HOOK, mode=0o755)
        return dev

    # ------------------------------------------------------------- running and reading

    def updater(self, dev, *args, timeout=120, delay=False):
        """Runs the updater in the device; without delay the random start delay is off."""
        return dev.run(["updater"] + ([] if delay else ["--max-wait-time=-1"]) + list(args), timeout=timeout)

    def assertNoRecord(self, result, record):
        self.assertNotIn(record, self.records(result), result.stderr)

    def assertExit(self, result, status):
        self.assertEqual(result.returncode, status, result.stderr)

    @staticmethod
    def hook_calls(dev):
        return (dev.read(HOOK_CALLS) or "").splitlines()

    @staticmethod
    def status(dev):
        text = dev.read(STATUS)
        return None if text is None else text

    @staticmethod
    def update_state(dev):
        return dev.read(UPDATE_STATE)

    @staticmethod
    def installed(dev):
        r = dev.run(["/usr/bin/rpm", "-qa", "--qf", "%{NAME}-%{VERSION}\\n"])
        return sorted(line for line in r.stdout.splitlines() if not line.startswith("gpg-pubkey-"))

    @staticmethod
    def expect_installed(**versions):
        """The installed set: every package at 1.0 (updater at 1.8.2) unless given."""
        names = dict((name, args["version"]) for name, args in INSTALLED.items())
        for name, version in versions.items():
            names[name.replace("_", "-")] = version
        return sorted("%s-%s" % item for item in names.items())

    def assertNoReboot(self, dev):
        self.assertEqual(dev.calls("telinit"), [])
        self.assertEqual(dev.calls("shutdown"), [])

    def assertRebooted(self, dev):
        self.assertEqual(dev.calls("telinit"), [["u"]])
        self.assertEqual(dev.calls("shutdown"), [["-r", "+1", "rebooting after upgrade"]])
        self.assertEqual(self.status(dev), "REBOOTING\n")
