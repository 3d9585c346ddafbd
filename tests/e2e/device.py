"""Throwaway device for end-to-end tests.

A Device is a copy-on-write copy of this machine that the updater may change at will:

    with Device() as dev:
        dev.write("/etc/updater.conf", text)
        r = dev.run(["updater", "--check-only"])
        assert dev.calls("shutdown") == [["-r", "+1", "rebooting after upgrade"]]

How it is made: new mount, network and PID namespaces (unshare); an overlayfs whose lower
layer is the machine's root and whose upper layer is a directory of the device, mounted at
a merged directory; a fresh /proc, the machine's /dev, private tmpfs mounts on /tmp, /run
and /sys; `lo` the only network interface. A holder process, PID 1 of the device, keeps
the namespaces alive; dev.run enters them and chroots into the merged directory, so every
write of the updater, of rpm and of a hook lands in the upper layer. When the holder ends,
the kernel kills everything left in the device and the mounts vanish with the namespace.

The device starts with the machine's files minus every file of the updater, and with:
  /usr/sbin/updater             the binary under test (UPDATER_BINARY, default build/updater)
  /etc/rpm/macros               %_dbpath /var/lib/rpm, and an empty /var/lib/rpm
  telinit, shutdown, reboot, halt, poweroff, systemctl
                                stand-ins that only record their arguments (dev.calls)
  /run/lock                     the world-writable lock directory of the old lock name
                                (/var/lock links to it); the lock is made in /run/updater

API (p is a path inside the device):
    Device(binary=None, directory=None, keep=None, binds=())   context manager; start(), close()
    dev.write(p, text_or_bytes, mode=0o644)   dev.append(p, data)   dev.mkdir(p, mode=0o755)
    dev.read(p, binary=False) -> str/bytes or None   dev.exists(p)   dev.remove(p)
    dev.stat(p)   dev.listdir(p)   dev.path(p)   dev.upper(p)   dev.directory
    dev.run(argv_or_shell_text, timeout=120, umask=None, input=None, env=None, cwd="/",
            check=False, settle=True) -> subprocess.CompletedProcess (text)
    dev.spawn(argv, **popen_args) -> subprocess.Popen (network namespace only)
    dev.calls(program) -> [[arg, ...], ...]   dev.processes() -> [command name, ...]
    dev.bind_file(host_path, p)   dev.write_eeprom(p, data)   dev.add_ca_certificate(pem)
    Device.supported() -> bool

Paths: dev.path(p) is the host path through which the device's file p is reached while the
device lives (absolute links inside the device are resolved within the device, never on
the host); reading and writing it is the same as doing so inside. dev.upper(p) is the file
in the upper layer, where the changes the device made are.

From bash (tests/sandbox/device-sandbox wraps this module's command line):

    tests/sandbox/device-sandbox [--bind HOST:DEVICE]... DEVICE_DIR COMMAND [ARG...]

runs COMMAND inside a device kept in DEVICE_DIR (created when missing, never removed, so
later calls see what earlier ones left; /tmp and /run start empty each time, like after a
reboot), with the terminal's standard streams, and exits with its status. The recorded
calls of a stand-in are in DEVICE_DIR/upper/var/lib/device-sandbox/calls/NAME, one JSON
list per line. Files can be placed in DEVICE_DIR/upper/... before the call.

Environment: UPDATER_BINARY (binary to install), UPDATER_KEEP_DEVICE=1 (keep the temporary
directory of a Device for debugging; its path is printed on standard error). ASAN_OPTIONS,
UBSAN_OPTIONS and LSAN_OPTIONS, when set, are handed to every run inside, and a sanitizer
report of a program in the device then raises SanitizerReport (an AssertionError) from the
run or from close (see SANITIZER_VARIABLES).
Where the upper layer cannot be on the device directory's filesystem (an overlayfs, as in
some containers), it goes on a tmpfs of the device (UPDATER_DEVICE_LAYERS=tmpfs forces
that); dev.upper() then works only while the device lives and nothing can be kept.

Without root the device is made inside a user namespace where the kernel allows it;
Device.supported() says whether a device can be made at all.
"""

import atexit
import ctypes
import errno
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import weakref

SOURCE_DIR = os.environ.get(
    "UPDATER_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

DEVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
STANDINS = ("telinit", "shutdown", "reboot", "halt", "poweroff", "systemctl")
CALLS_DIR = "/var/lib/device-sandbox/calls"
SANITIZER_DIR = "/var/lib/device-sandbox/sanitizer"
SETTLE_NAMES = set(STANDINS) | {"updater", "setsid"}

# Files and folders of the updater that a fresh device must not inherit from this machine.
UPDATER_PATHS = (
    "/etc/updater.conf",
    "/usr/share/resources/default/updater",
    "/etc/network/qelproxy.conf",
    "/etc/tovalin",
    "/var/lib/updater",
    "/var/cache/updater",
    "/var/log/updater",
    "/usr/lib/updater",
    "/var/lib/rpm",
    "/usr/sbin/updater",
)

STANDIN_SCRIPT = """#!/usr/bin/python3 -S
# Device sandbox stand-in: records its arguments instead of acting on the machine.
import json, os, sys
os.makedirs("%(dir)s", exist_ok=True)
line = (json.dumps(sys.argv[1:]) + "\\n").encode()
fd = os.open("%(dir)s/" + os.path.basename(sys.argv[0]), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.write(fd, line)
os.close(fd)
""" % {"dir": CALLS_DIR}

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    """Runs in a child before exec: it gets SIGKILL when the test process goes away."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _rmtree(path):
    """Removes a device directory, also overlayfs's work folder that has mode 000."""
    def retry(function, failed, _info):
        try:
            os.chmod(os.path.dirname(failed), 0o700)
            if os.path.isdir(failed) and not os.path.islink(failed):
                os.chmod(failed, 0o700)
                shutil.rmtree(failed, onerror=retry)
            else:
                function(failed)
        except OSError:
            pass
    shutil.rmtree(path, onerror=retry)


def _collect(process, data, timeout):
    """Feeds data to the process and reads its output until it ends. Output is read until
    the end of data, but once the process itself has ended only for as long as more keeps
    arriving: a background process it left behind may hold the pipes open for good."""
    deadline = time.monotonic() + timeout
    chunks = {process.stdout: [], process.stderr: []}
    with selectors.DefaultSelector() as selector:
        for stream in chunks:
            selector.register(stream, selectors.EVENT_READ)
        if data is not None:
            os.set_blocking(process.stdin.fileno(), False)
            if data:
                selector.register(process.stdin, selectors.EVENT_WRITE)
            else:
                process.stdin.close()
        ended_at = None
        while selector.get_map():
            now = time.monotonic()
            if now > deadline:
                raise subprocess.TimeoutExpired(process.args, timeout)
            if ended_at is None and process.poll() is not None:
                ended_at = now
            if ended_at is not None and now - ended_at > 0.5:
                break
            for key, _events in selector.select(timeout=0.1):
                if key.fileobj is process.stdin:
                    try:
                        written = os.write(process.stdin.fileno(), data)
                    except BrokenPipeError:
                        written = len(data)
                    data = data[written:]
                    if not data:
                        selector.unregister(process.stdin)
                        process.stdin.close()
                    continue
                block = os.read(key.fileobj.fileno(), 65536)
                if block:
                    chunks[key.fileobj].append(block)
                    if ended_at is not None:
                        ended_at = time.monotonic()
                else:
                    selector.unregister(key.fileobj)
    remaining = max(0.1, deadline - time.monotonic())
    try:
        process.wait(timeout=remaining)
    except subprocess.TimeoutExpired:
        raise subprocess.TimeoutExpired(process.args, timeout)
    return b"".join(chunks[process.stdout]), b"".join(chunks[process.stderr])


class DeviceError(RuntimeError):
    pass


class SanitizerReport(AssertionError):
    """A program run in the device (the sanitizer build's updater) reported a fault."""


# A sanitizer build's updater reads its options from these variables: the device hands on
# those of the test's environment, with the address (and leak) checker's reports going to a
# file of its own in SANITIZER_DIR, where the device finds it also when a test redirects or
# ignores the output of the run, or the report comes from a process left in the background.
# GCC's undefined-behaviour checker ignores that path next to the address checker and only
# writes to standard error: a run whose standard error holds a report fails, and so does a
# run that ends with SANITIZER_EXIT, the status that checker ends a process with here. The
# thread checker of a build of its own writes its reports to a file like the address checker
# and ends the process with SANITIZER_EXIT too.
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
SANITIZER_OUTPUT = re.compile(r"^==\d+==ERROR: \w+Sanitizer|: runtime error: |^WARNING: ThreadSanitizer:",
                              re.MULTILINE)
SANITIZER_EXIT = 86


# The leak checker's suppressions file, as the device sees it: a copy beside SANITIZER_DIR, since
# the host's path may lie where the device has a tmpfs of its own (a checkout under /tmp).
SUPPRESSIONS = re.compile(r"(^|:)suppressions=([^:]*)")
DEVICE_SUPPRESSIONS = os.path.dirname(SANITIZER_DIR) + "/lsan-suppressions.txt"


def _host_suppressions():
    match = SUPPRESSIONS.search(os.environ.get("LSAN_OPTIONS", ""))
    return match.group(2) if match and os.path.isfile(match.group(2)) else None


def _sanitizer_variables():
    variables = {name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ}
    if _host_suppressions():
        variables["LSAN_OPTIONS"] = SUPPRESSIONS.sub(lambda m: m.group(1) + "suppressions=" + DEVICE_SUPPRESSIONS,
                                                     variables["LSAN_OPTIONS"], count=1)
    if "ASAN_OPTIONS" in variables:
        variables["ASAN_OPTIONS"] += ":log_path=%s/report" % SANITIZER_DIR
    if "UBSAN_OPTIONS" in variables:
        variables["UBSAN_OPTIONS"] += ":log_path=%s/report:exitcode=%d" % (SANITIZER_DIR, SANITIZER_EXIT)
    if "TSAN_OPTIONS" in variables:
        variables["TSAN_OPTIONS"] += ":log_path=%s/report:exitcode=%d" % (SANITIZER_DIR, SANITIZER_EXIT)
    return variables


_open_devices = weakref.WeakSet()


@atexit.register
def _close_forgotten_devices():
    # A device a test forgot to close still has its processes killed through the holder's
    # parent-death signal; this also removes its directory.
    for device in list(_open_devices):
        device.close()


class Device:
    """A throwaway device; use it as a context manager."""

    _supported = None

    def __init__(self, binary=None, directory=None, keep=None, binds=()):
        """binary: the updater to install (default UPDATER_BINARY or build/updater; a missing
        file installs nothing). directory: a device directory to use and keep (created when
        missing); default a fresh temporary one. keep: keep the temporary directory
        (default UPDATER_KEEP_DEVICE=1). binds: (host path, device path) pairs bound in."""
        if binary is None:
            binary = os.environ.get("UPDATER_BINARY", os.path.join(SOURCE_DIR, "build", "updater"))
        self._binary = binary
        self._given_dir = directory
        self._keep = keep if keep is not None else os.environ.get("UPDATER_KEEP_DEVICE") == "1"
        self._binds = list(binds)
        self._dir = None
        self._holder = None
        self._pid = None
        self._spawned = []
        self._layers = None
        self._userns = os.geteuid() != 0
        self._reports_seen = set()

    # ----------------------------------------------------------------- lifecycle

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_exc):
        self.close()
        return False

    @property
    def directory(self):
        """The device directory on the host (upper/, work/, root/)."""
        return self._dir

    def start(self):
        if self._given_dir:
            self._dir = os.path.abspath(self._given_dir)
            os.makedirs(self._dir, exist_ok=True)
        else:
            self._dir = tempfile.mkdtemp(prefix="updater-device-")
        fresh = not os.path.exists(os.path.join(self._dir, "upper"))
        for name in ("upper", "work", "root"):
            os.makedirs(os.path.join(self._dir, name), exist_ok=True)
        command = ["unshare", "--mount", "--net", "--pid", "--fork", "--propagation", "private",
                   "--kill-child"]
        if self._userns:
            command[1:1] = ["--user", "--map-root-user"]
        command += ["--", sys.executable, "-S", os.path.abspath(__file__), "--hold", self._dir,
                    "1" if self._userns else "0"]
        self._holder = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        preexec_fn=_die_with_parent)
        line = self._holder.stdout.readline().decode(errors="replace").split()
        if len(line) != 3 or line[0] != "ready":
            self._holder.wait(timeout=10)
            raise DeviceError("device sandbox did not start (%s)" % " ".join(line))
        self._pid = int(line[1])
        self._layers = line[2]
        _open_devices.add(self)
        if fresh:
            for path in UPDATER_PATHS:
                self.remove(path)
        self._install()
        for host, device in self._binds:
            self.bind_file(host, device)

    def _install(self):
        if os.path.isfile(self._binary):
            with open(self._binary, "rb") as source:
                self.write("/usr/sbin/updater", source.read(), mode=0o755)
        self.write("/etc/rpm/macros", "%_dbpath /var/lib/rpm\n")
        self.mkdir("/var/lib/rpm")
        self.mkdir("/run/lock", mode=0o1777)
        self.mkdir(CALLS_DIR)
        self.mkdir(SANITIZER_DIR, mode=0o1777)
        suppressions = _host_suppressions()
        if suppressions:
            with open(suppressions, "rb") as source:
                self.write(DEVICE_SUPPRESSIONS, source.read(), mode=0o644)
        for name in STANDINS:
            self._install_standin(name)

    def _install_standin(self, name):
        # Wherever the program can be found, by PATH or by absolute path, the stand-in is
        # found instead. Debian links these to systemctl; the links are replaced, never
        # followed.
        places = {"/usr/local/sbin"}
        for folder in DEVICE_PATH.split(":"):
            if os.path.lexists(self._host(folder + "/" + name, follow_last=False)):
                places.add(folder)
        for folder in sorted(places):
            if os.path.islink(self._host(folder, follow_last=False)):
                continue  # /sbin -> usr/sbin: the real folder gets it
            self.remove(folder + "/" + name)
            self.write(folder + "/" + name, STANDIN_SCRIPT, mode=0o755)

    def close(self):
        """Kills everything in the device, unmounts it and removes its temporary directory.
        Raises SanitizerReport afterwards when a program in the device left a report that
        no run reported yet."""
        reports = self._new_sanitizer_reports() if self._pid is not None else []
        for process in self._spawned:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        self._spawned = []
        if self._holder is not None:
            # The holder ends when its standard input closes; as PID 1 of the device it takes
            # every process inside with it, and the mounts go with the last of them.
            try:
                self._holder.stdin.close()
            except OSError:
                pass
            try:
                self._holder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._holder.kill()
                self._holder.wait()
            self._holder.stdout.close()
            self._holder = None
        self._pid = None
        _open_devices.discard(self)
        if self._dir and not self._given_dir:
            # An upper layer on the device's tmpfs is gone with the device: nothing to keep.
            if self._keep and self._layers == self._dir:
                sys.stderr.write("device kept in %s\n" % self._dir)
            else:
                _rmtree(self._dir)
        if not self._given_dir:
            self._dir = None
        if reports:
            raise SanitizerReport("\n".join(reports))

    def _new_sanitizer_reports(self):
        reports = []
        try:
            names = self.listdir(SANITIZER_DIR)
        except OSError:
            return reports
        for name in names:
            if name not in self._reports_seen:
                self._reports_seen.add(name)
                reports.append("%s/%s:\n%s" % (SANITIZER_DIR, name, self.read(SANITIZER_DIR + "/" + name)))
        return reports

    def check_sanitizers(self, output="", status=0):
        """Raises SanitizerReport when a program in the device left a report that was not
        reported yet, or the output or exit status of a run shows one."""
        reports = self._new_sanitizer_reports()
        if _sanitizer_variables() and (SANITIZER_OUTPUT.search(output) or status == SANITIZER_EXIT):
            reports.append("exit status %d, standard error:\n%s" % (status, output))
        if reports:
            raise SanitizerReport("\n".join(reports))

    @classmethod
    def supported(cls):
        """True when a device can be made here. Without root that needs a user namespace
        the kernel lets us build the device in, and False means the tests skip; as root a
        device must always work, so a failure raises DeviceError instead of skipping."""
        if cls._supported is None:
            try:
                with Device(binary="") as dev:
                    dev.write("/etc/device-sandbox-probe", "probe\n")
                    cls._supported = dev.run(["cat", "/etc/device-sandbox-probe"]).stdout == "probe\n"
            except (OSError, DeviceError, subprocess.SubprocessError) as error:
                if os.geteuid() == 0:
                    raise DeviceError("device sandbox does not work here: %s" % error) from error
                cls._supported = False
        return cls._supported

    # ----------------------------------------------------------------- paths and files

    def _merged(self):
        if self._pid is None:
            raise DeviceError("device is not running")
        return "/proc/%d/root%s/root" % (self._pid, self._dir)

    def _resolve(self, path, follow_last=True):
        """The components of path inside the device, with links resolved as the device
        would resolve them: absolute targets start again at the device's root."""
        base = self._merged()
        pending = [part for part in path.split("/") if part not in ("", ".")]
        resolved = []
        links = 0
        while pending:
            name = pending.pop(0)
            if name == "..":
                if resolved:
                    resolved.pop()
                continue
            candidate = resolved + [name]
            host = base + "/" + "/".join(candidate)
            if (pending or follow_last) and os.path.islink(host):
                links += 1
                if links > 40:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
                target = os.readlink(host)
                if target.startswith("/"):
                    resolved = []
                pending = [part for part in target.split("/") if part not in ("", ".")] + pending
                continue
            resolved = candidate
        return resolved

    def _host(self, path, follow_last=True):
        return self._merged() + "/" + "/".join(self._resolve(path, follow_last))

    def path(self, path):
        """Host path of the device's file while the device lives (writes land in the upper
        layer); after close, for a kept device, the file in the upper layer."""
        if self._pid is None and self._dir:
            return self.upper(path)
        return self._host(path)

    @property
    def upper_on_disk(self):
        """True when the upper layer lies in the device directory (and can be kept)."""
        return self._layers == self._dir

    def upper(self, path):
        """Host path of path in the upper layer: what the device changed (links not followed)."""
        if self._layers != self._dir and self._pid is not None:
            # Upper layer on the device's own tmpfs: reached through the holder.
            return "/proc/%d/root%s/upper/%s" % (self._pid, self._layers, path.lstrip("/"))
        return os.path.join(self._dir, "upper", path.lstrip("/"))

    def write(self, path, content, mode=0o644):
        """Places a file (text or bytes) at its path in the device, creating its folders."""
        host = self._host(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        with open(host, "wb") as stream:
            stream.write(data)
        os.chmod(host, mode)

    def append(self, path, content):
        host = self._host(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        with open(host, "ab") as stream:
            stream.write(data)

    def read(self, path, binary=False):
        """The device's file as text (or bytes), None when it does not exist."""
        try:
            with open(self._host(path), "rb") as stream:
                data = stream.read()
        except (FileNotFoundError, NotADirectoryError):
            return None
        return data if binary else data.decode(errors="replace")

    def exists(self, path):
        """Like os.path.exists inside the device: a link counts when its target exists."""
        return os.path.lexists(self._host(path))

    def mkdir(self, path, mode=0o755):
        """Creates the folder and its parents (an existing folder is fine)."""
        host = self._host(path)
        os.makedirs(host, exist_ok=True)
        os.chmod(host, mode)

    def remove(self, path):
        """Removes a file, link or whole folder in the device; a missing path is fine."""
        host = self._host(path, follow_last=False)
        if os.path.isdir(host) and not os.path.islink(host):
            shutil.rmtree(host)
        elif os.path.lexists(host):
            os.unlink(host)

    def stat(self, path):
        return os.stat(self._host(path))

    def listdir(self, path):
        return sorted(os.listdir(self._host(path)))

    def bind_file(self, host_file, device_path):
        """Binds a host file (or folder) over a path in the device, e.g. a fake /proc/cpuinfo."""
        host_file = os.path.abspath(host_file)
        if not self.exists(device_path):
            if os.path.isdir(host_file):
                self.mkdir(device_path)
            else:
                self.write(device_path, b"")
        inside = os.path.join(self._dir, "root", *self._resolve(device_path))
        subprocess.run(self._enter("-m") + ["mount", "--bind", host_file, inside], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def write_eeprom(self, path, data):
        """Places an EEPROM data file; path is absolute or relative to /sys/bus/i2c/drivers,
        e.g. "Tarvel-EEPROM/0-0050/data"."""
        if not path.startswith("/"):
            path = "/sys/bus/i2c/drivers/" + path
        self.write(path, data, mode=0o444)

    def add_ca_certificate(self, pem):
        """Makes the device trust one more certificate authority (PEM text)."""
        if not pem.endswith("\n"):
            pem += "\n"
        self.append("/etc/ssl/certs/ca-certificates.crt", pem)

    # ----------------------------------------------------------------- processes

    def _enter(self, *namespaces):
        command = ["nsenter", "-t", str(self._pid)]
        if self._userns:
            command.append("-U")
        return command + list(namespaces) + ["--"]

    def run(self, argv, timeout=120, umask=None, input=None, env=None, cwd="/", check=False, settle=True):
        """Runs argv inside the device (chroot) and waits for it. A string is a shell command.
        The environment is PATH, HOME=/root and LANG=C; env adds to it (a None value removes).
        With settle, run also waits (up to 5 seconds) for what an updater left starting in the
        background: stand-ins and processes still named updater.
        Raises SanitizerReport when the run (or a process before it) left a sanitizer report.
        Returns subprocess.CompletedProcess with text stdout and stderr."""
        if isinstance(argv, str):
            argv = ["/bin/sh", "-c", argv]
        variables = {"PATH": DEVICE_PATH, "HOME": "/root", "LANG": "C"}
        variables.update(_sanitizer_variables())
        for name, value in (env or {}).items():
            if value is None:
                variables.pop(name, None)
            else:
                variables[name] = str(value)
        command = self._enter("-m", "-n", "-p") + [
            "chroot", os.path.join(self._dir, "root"),
            "/usr/bin/env", "-i", "-C", cwd] + ["%s=%s" % item for item in variables.items()] + list(argv)
        kwargs = {}
        if umask is not None:
            kwargs["umask"] = umask
        process = subprocess.Popen(command, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=_die_with_parent, **kwargs)
        try:
            data = input.encode() if isinstance(input, str) else input
            stdout, stderr = _collect(process, data, timeout)
        except subprocess.TimeoutExpired:
            self._kill_inside(process.pid)
            process.kill()
            process.wait()
            raise
        finally:
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream is not None and not stream.closed:
                    stream.close()
        stdout = stdout.decode(errors="replace")
        stderr = stderr.decode(errors="replace")
        if settle:
            self._settle()
        self.check_sanitizers(stderr, process.returncode)
        result = subprocess.CompletedProcess(list(argv), process.returncode, stdout, stderr)
        if check:
            result.check_returncode()
        return result

    def _device_processes(self):
        """(pid inside, command name) of every process in the device but the holder."""
        processes = []
        proc = self._merged() + "/proc"
        for entry in os.listdir(proc):
            if entry.isdigit() and entry != "1":
                try:
                    with open(proc + "/" + entry + "/comm") as stream:
                        processes.append((int(entry), stream.read().strip()))
                except OSError:
                    pass
        return processes

    def _settle(self, limit=5.0):
        # The updater starts shutdown in a new session and exits without waiting: when the
        # command returns, that child may not even have reached exec yet (it is still named
        # after its parent then). Wait for those; other background processes stay running.
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if not any(name in SETTLE_NAMES for _pid, name in self._device_processes()):
                return
            time.sleep(0.02)

    def _kill_inside(self, nsenter_pid):
        # nsenter forks the command into the device; a timed-out command is killed with it.
        try:
            with open("/proc/%d/task/%d/children" % (nsenter_pid, nsenter_pid)) as stream:
                children = [int(pid) for pid in stream.read().split()]
        except OSError:
            children = []
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        deadline = time.monotonic() + 5
        while children and time.monotonic() < deadline:
            children = [pid for pid in children if os.path.exists("/proc/%d" % pid)]
            time.sleep(0.01)

    def processes(self):
        """Command names of the processes now running in the device (the holder excluded)."""
        return [name for _pid, name in self._device_processes()]

    def spawn(self, argv, **popen_args):
        """Starts argv in the device's network namespace only, on the host's filesystem (for
        test servers on loopback). Returns the Popen; it is killed when the device closes."""
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(self._enter("-n") + list(argv), preexec_fn=_die_with_parent, **popen_args)
        self._spawned.append(process)
        return process

    def calls(self, program):
        """The argument lists the stand-in for program recorded, oldest first."""
        text = self.read(CALLS_DIR + "/" + program) if self._pid is not None else None
        if text is None and self._dir:
            try:
                with open(self.upper(CALLS_DIR + "/" + program)) as stream:
                    text = stream.read()
            except OSError:
                text = None
        return [json.loads(line) for line in (text or "").splitlines() if line.strip()]


# --------------------------------------------------------------------- the holder

def _hold(directory, userns):
    """PID 1 of a new device: mounts it, reports "ready HOSTPID LAYERS" and waits for the
    end of its standard input."""
    host_pid = os.readlink("/proc/self")  # still the machine's /proc here
    root = os.path.join(directory, "root")

    def mount(*argv):
        result = subprocess.run(["mount"] + list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        return result.returncode == 0, "mount %s: %s" % (" ".join(argv), result.stdout.strip())

    def overlay(layers):
        options = "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (layers, layers)
        if userns:
            options += ",userxattr"
        return mount("-t", "overlay", "overlay", "-o", options, root)

    layers = directory
    mounted, message = (False, "") if os.environ.get("UPDATER_DEVICE_LAYERS") == "tmpfs" else overlay(layers)
    if not mounted:
        # The upper layer cannot live on every filesystem (not on an overlayfs, as in some
        # containers): put it on a tmpfs of the device's own, visible only while it lives.
        layers = os.path.join(directory, "layers")
        os.makedirs(layers, exist_ok=True)
        mounted, message = mount("-t", "tmpfs", "-o", "mode=700", "tmpfs", layers)
        if mounted:
            os.makedirs(layers + "/upper")
            os.makedirs(layers + "/work")
            mounted, message = overlay(layers)
    steps = [
        ("-t", "proc", "proc", root + "/proc"),
        ("--rbind", "/dev", root + "/dev"),
        ("-t", "tmpfs", "-o", "mode=1777", "tmpfs", root + "/tmp"),
        ("-t", "tmpfs", "-o", "mode=755", "tmpfs", root + "/run"),
        ("-t", "tmpfs", "-o", "mode=755", "tmpfs", root + "/sys"),
    ]
    for step in steps:
        if mounted:
            mounted, message = mount(*step)
    if mounted:
        result = subprocess.run(["ip", "link", "set", "lo", "up"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        mounted, message = result.returncode == 0, "ip link set lo up: " + result.stdout.strip()
    if not mounted:
        sys.stdout.write("failed %s\n" % message)
        sys.stdout.flush()
        return 1
    # Orphans of the device are reparented to us: let the kernel reap them.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    sys.stdout.write("ready %s %s\n" % (host_pid, layers))
    sys.stdout.flush()
    os.close(1)
    while os.read(0, 4096):
        pass
    return 0


def _main(argv):
    if len(argv) == 3 and argv[0] == "--hold":
        return _hold(argv[1], argv[2] == "1")
    binds = []
    while argv and argv[0] == "--bind":
        host, _, device = argv[1].partition(":")
        binds.append((host, device))
        argv = argv[2:]
    if len(argv) < 2 or argv[0].startswith("-"):
        sys.stderr.write("usage: device-sandbox [--bind HOST:DEVICE]... DEVICE_DIR COMMAND [ARG...]\n")
        return 2
    with Device(directory=argv[0], binds=binds) as dev:
        variables = {"PATH": DEVICE_PATH, "HOME": "/root", "LANG": "C"}
        variables.update(_sanitizer_variables())
        if "TERM" in os.environ:
            variables["TERM"] = os.environ["TERM"]
        command = dev._enter("-m", "-n", "-p") + [
            "chroot", os.path.join(dev.directory, "root"), "/usr/bin/env", "-i"] + [
            "%s=%s" % item for item in variables.items()] + argv[1:]
        result = subprocess.run(command)
        dev._settle()
        return result.returncode


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
