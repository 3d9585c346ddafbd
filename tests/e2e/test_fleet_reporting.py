"""Fleet reporting, end to end: the outcome word of each kind of run from a real cause, the
report of a refused run kept in the history without replacing the report of the run that did
its work, the history's bounds over 50 runs and its faults, the push by command and by HTTP
POST against servers that succeed, fail, stall and redirect, and the status command while a
run goes on."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updatecase import HERE, UpdateCase, config_text  # noqa: E402

REPORT = "/var/lib/updater/last-run.json"
HISTORY = "/var/lib/updater/history"
SINK = os.path.join(HERE, "servers", "reportsink.py")
EARLIER = '{"earlier": true}\n'


def jq(path, program):
    """jq -e over a file: True when the program's last output is neither false nor null."""
    return subprocess.run(["jq", "-e", program, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True).returncode == 0


def with_report(text, report):
    """The configuration text with a report element before its end."""
    return text.replace("</updater>", report + "\n</updater>")


class ReportingCase(UpdateCase):

    def entries(self, dev):
        if not dev.exists(HISTORY):
            return []
        return sorted(n for n in dev.listdir(HISTORY) if n.startswith("run-") and len(n) == len("run-00000000.json"))

    def newest_entry(self, dev):
        entries = self.entries(dev)
        self.assertTrue(entries, "no history entry")
        return dev.path(HISTORY + "/" + entries[-1])

    def sink(self, dev, mode="ok", bind="127.0.0.1", auth=None):
        """A report sink on the device's loopback; returns (URL, request log path, kept bodies dir)."""
        scratch = tempfile.mkdtemp(dir=self.work)
        port_file = os.path.join(scratch, "port")
        log = os.path.join(scratch, "requests.log")
        keep = os.path.join(scratch, "bodies")
        os.mkdir(keep)
        argv = [sys.executable, SINK, "--bind", bind, "--port-file", port_file, "--log", log, "--keep", keep,
                "--mode", mode]
        if auth:
            argv += ["--auth", auth]
        dev.spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "report sink did not start")
            time.sleep(0.02)
        with open(port_file) as stream:
            port = int(stream.read())
        return "http://%s:%d/reports/device-1" % (bind, port), log, keep

    @staticmethod
    def sink_requests(log):
        try:
            with open(log) as stream:
                return [json.loads(line) for line in stream if line.strip()]
        except FileNotFoundError:
            return []


class Outcomes(ReportingCase):
    # (case, repository, setup in the device, arguments, exit status, where the report is, jq program)
    # "last": last-run.json; "history": the newest history entry, last-run.json untouched.
    CASES = [
        ("none", "none", None, [], 0, "last",
         '.outcome == "none" and .failure == null and .updates == [] and .status == "READY"'),
        ("deferred by the init hook's not now", "full", "printf 75 > /etc/hook-control/exit-init", [], 0, "last",
         '.outcome == "deferred" and .failure == null and .deferred.reason == "hook" and .reboot == false'),
        ("offline", "none", "offline", [], 1, "last",
         '.outcome == "offline" and .failure.code == "network"'
         ' and (.failure.text | startswith("failed fetching")) and .exitReport == "ERROR"'),
        ("no-run file", "none", "printf '' > /run/updater.norun", [], 1, "history",
         '.outcome == "refused" and .failure.code == "no-run"'
         ' and (.failure.text | startswith("running is disabled")) and .repository == null'),
        ("update switch", "none", "printf 'QEL_NO_UPDATE=\"service visit\"\\n' > /etc/os-release", [], 1, "history",
         '.outcome == "refused" and .failure == {"code": "disabled", "text": "firmware update is disabled: service visit"}'),
        ("configuration", "none", "printf '<updater><repository>' > /etc/updater.conf", ["--check-only"], 1,
         "history", '.outcome == "refused" and .failure.code == "configuration" and .mode == "check"'),
        ("no configuration", "none", "rm /etc/updater.conf", [], 1, "history",
         '.outcome == "refused" and .failure.code == "configuration" and .mode == "update"'
         ' and .product.name == null'),
        ("rebooting", "none", "printf 'REBOOTING\\n' > /var/lib/updater/status", [], 1, "history",
         '.outcome == "refused" and .failure == {"code": "rebooting",'
         ' "text": "machine is rebooting after update, cannot start"} and .status == "REBOOTING"'),
        ("corrupted", "none", "printf 'UPDATING\\n' > /var/lib/updater/status", [], 2, "history",
         '.outcome == "corrupted" and .failure.code == "corrupted" and .status == "CORRUPTED"'
         ' and .updateState == "CORRUPTED"'),
    ]

    def test_outcome_words_of_real_runs(self):
        for case, repo, setup, args, status, where, program in self.CASES:
            with self.subTest(case=case):
                dev = self.device(repo)
                dev.write(REPORT, EARLIER)
                if setup == "offline":
                    # Nothing listens there: the connection is refused at once.
                    dev.write("/etc/updater.conf", config_text("http://127.0.0.1:9/repo/"))
                elif setup:
                    dev.run(setup, check=True)
                r = self.updater(dev, *args)
                self.assertExit(r, status)
                if where == "last":
                    path = dev.path(REPORT)
                else:
                    self.assertEqual(dev.read(REPORT), EARLIER)
                    path = self.newest_entry(dev)
                with open(path) as stream:
                    text = stream.read()
                self.assertTrue(jq(path, program), text)
                self.assertTrue(jq(path, '.schema == 2 and (.errorCodes | length) == (.errors | length)'), text)
                dev.close()

    # (case, repository, keys trusted, setup in the device, failure code, jq program)
    FAILURES = [
        ("package changed after the index", "tampered", True, None, "package-checksum",
         '.failure.text == "invalid checksum on \'/var/cache/updater/base/packages/alpha-2.0-1.noarch.rpm\'"'),
        ("package signed by an unknown key", "untrusted-signer", True, None, "package-signature",
         '.failure.text == "failed verifying package \'alpha-2.0-1.noarch.rpm\'"'),
        ("index signed by no trusted key", "base", False, None, "index-signature", "true"),
        ("rpm refuses the transaction", "rpm-fails", True, None, "rpm-failed",
         'any(.errors[]; startswith("package installation FAILED"))'),
        ("update hook fails", "base", True, "printf 3 > /etc/hook-control/exit-update", "hook-failed", "true"),
        ("no room for the packages", "base", True,
         "mount -t tmpfs -o size=16k,mode=755 tmpfs /var/cache/updater", "no-space",
         '(.failure.text | startswith("not enough space in"))'),
    ]

    def test_failure_codes_of_real_causes(self):
        # The failure is the first error naming a cause; the summaries after it ("failed
        # updating, will try updating updater only") carry its code, and the run that
        # found updates and failed is "failed", not "available".
        for case, repo, keys, setup, code, program in self.FAILURES:
            with self.subTest(case=case):
                dev = self.device(repo, keys=keys)
                if setup:
                    dev.run(setup, check=True)
                r = self.updater(dev, "--no-reboot")
                self.assertExit(r, 1)
                path = dev.path(REPORT)
                text = dev.read(REPORT)
                self.assertTrue(jq(path, '.outcome == "failed" and .exitReport == "ERROR" and .failure.code == "%s"'
                                   % code), text)
                self.assertTrue(jq(path, program), text)
                # every error of the cause's chain carries a code, none of them "other"
                self.assertTrue(jq(path, '[.errorCodes[] | select(. == "other")] == []'), text)
                dev.close()

    def test_reboot_refusal_keeps_the_report_of_the_update(self):
        # The run after an update finds REBOOTING and refuses: its report goes into the
        # history, and the update's report stays where the fleet reads it.
        dev = self.device("full")
        self.assertExit(self.updater(dev), 0)
        update = dev.read(REPORT)
        self.assertExit(self.updater(dev), 1)
        self.assertEqual(dev.read(REPORT), update)
        entries = self.entries(dev)
        self.assertEqual(entries, ["run-00000001.json", "run-00000002.json"])
        self.assertEqual(dev.read(HISTORY + "/" + entries[0]), update)
        self.assertTrue(jq(dev.path(REPORT), '.outcome == "updated" and .reboot == true'), update)
        self.assertTrue(jq(dev.path(HISTORY + "/" + entries[1]),
                           '.outcome == "refused" and .failure.code == "rebooting"'))
        # The status command tells both apart and knows the reboot is due (and started).
        r = dev.run(["updater", "--status", "--json"])
        self.assertExit(r, 0)
        status = json.loads(r.stdout)
        self.assertEqual((status["status"], status["running"], status["rebootDue"], status["rebootStarted"]),
                         ("REBOOTING", False, True, True), r.stdout)
        self.assertEqual((status["lastRun"]["outcome"], status["lastRun"]["done"]), ("updated", 5))
        self.assertEqual((status["lastReport"]["outcome"], status["lastReport"]["failure"]["code"]),
                         ("refused", "rebooting"))
        dev.close()


class History(ReportingCase):

    def test_bound_over_fifty_runs(self):
        dev = self.device("none")
        self.assertExit(self.updater(dev, "--check-only"), 0)
        check = dev.read(REPORT)
        # Files that are no entries of the history stay and count for nothing.
        dev.write(HISTORY + "/README", "notes of the operator\n")
        dev.write(HISTORY + "/run-7.json", "{}\n")
        # 49 runs refused by the no-run file: each one an entry, the oldest removed first.
        r = dev.run("printf '' > /run/updater.norun; i=0; while [ $i -lt 49 ]; do"
                    " updater --max-wait-time=-1 2>/dev/null; i=$((i+1)); done; rm /run/updater.norun",
                    timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.entries(dev), ["run-%08d.json" % n for n in range(31, 51)])
        self.assertEqual(dev.read(HISTORY + "/README"), "notes of the operator\n")
        self.assertEqual(dev.read(HISTORY + "/run-7.json"), "{}\n")
        self.assertEqual(dev.read(REPORT), check)
        self.assertTrue(all(jq(dev.path(HISTORY + "/" + name), '.failure.code == "no-run"')
                            for name in self.entries(dev)))
        # A byte bound below what 20 entries take: the oldest go until the rest fit.
        dev.write("/etc/updater.conf", with_report(config_text("/srv/repo"),
                                                   '<report><history count="20" max-bytes="8192"/></report>'))
        self.assertExit(self.updater(dev, "--check-only"), 0)
        entries = self.entries(dev)
        sizes = [dev.stat(HISTORY + "/" + name).st_size for name in entries]
        self.assertLessEqual(sum(sizes), 8192)
        self.assertGreater(len(entries), 1)
        self.assertEqual(entries[-1], "run-00000051.json")
        self.assertEqual(dev.read(HISTORY + "/" + entries[-1]), dev.read(REPORT))
        self.assertEqual([int(n[4:12]) for n in entries], list(range(52 - len(entries), 52)))
        dev.close()

    def test_history_that_cannot_be_kept(self):
        # (case, setup, WARNING) - the run and its last-run.json do not suffer.
        cases = [
            ("a file in its place", "printf 'x' > /var/lib/updater/history",
             "WARNING: cannot keep report history in '/var/lib/updater/history' (not a directory)"),
            ("full disk", "mkdir -p /var/lib/updater/history && mount -t tmpfs -o size=128k tmpfs /var/lib/updater/history"
                          " && { dd if=/dev/zero of=/var/lib/updater/history/filler bs=4096 2>/dev/null; true; }",
             "WARNING: failed writing report history entry in '/var/lib/updater/history' (No space left on device)"),
        ]
        for case, setup, warning in cases:
            with self.subTest(case=case):
                dev = self.device("none")
                dev.run(setup, check=True)
                r = self.updater(dev, "--check-only")
                self.assertExit(r, 0)
                self.assertRecordsInOrder(r, ["INFO: --- EXIT OK ---", warning])
                self.assertTrue(jq(dev.path(REPORT), '.outcome == "none"'))
                dev.close()


class Push(ReportingCase):

    def test_push_by_command(self):
        # (case, command script, timeout, WARNING or None)
        cases = [
            ("succeeds", "#!/bin/sh\ncp \"$1\" /tmp/pushed.json\necho pushed \"$1\"\n", 30, None),
            ("fails", "#!/bin/sh\necho refused >&2\nexit 3\n", 30,
             "WARNING: report command '/usr/local/bin/push-report' failed (exit code 3)"),
            ("hangs", "#!/bin/sh\nsleep 300 &\nsleep 300\n", 2,
             "WARNING: report command '/usr/local/bin/push-report' did not end within 2 seconds, killed"),
            ("prints megabytes", "#!/bin/sh\nhead -c 8000000 /dev/zero | tr '\\0' 'x'\nexit 0\n", 30, None),
        ]
        for case, script, timeout, warning in cases:
            with self.subTest(case=case):
                dev = self.device("none")
                dev.write("/usr/local/bin/push-report", script, mode=0o755)
                dev.write("/etc/updater.conf", with_report(
                    config_text("/srv/repo"),
                    '<report><push command="/usr/local/bin/push-report" timeout="%d"/></report>' % timeout))
                started = time.monotonic()
                r = self.updater(dev, "--check-only", "--log-level=debug")
                elapsed = time.monotonic() - started
                self.assertExit(r, 0)
                warnings = [line for line in self.records(r) if line.startswith("WARNING: report command")]
                self.assertEqual(warnings, [warning] if warning else [], r.stderr)
                # the report element is part of the configuration's grammar
                self.assertEqual([line for line in self.records(r) if "unknown" in line], [], r.stderr)
                if case == "succeeds":
                    self.assertEqual(dev.read("/tmp/pushed.json"), dev.read(REPORT))
                    self.assertIn("DEBUG: report command: pushed " + REPORT, self.records(r))
                if case == "hangs":
                    self.assertLess(elapsed, 30)
                    # The whole group was killed; the sleep left in the background is reaped by
                    # the device's init a moment later.
                    deadline = time.monotonic() + 5
                    while "sleep" in dev.processes() and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertNotIn("sleep", dev.processes())
                dev.close()

    def test_a_broken_device_file_is_pushed_by_the_defaults(self):
        # The device's own file cannot say where to push; the product's defaults can.
        dev = self.device("none")
        dev.write("/usr/local/bin/push-report", "#!/bin/sh\ncp \"$1\" /tmp/pushed.json\n", mode=0o755)
        dev.write("/usr/share/resources/default/updater/defaults.conf",
                  '<?xml version="1.0"?>\n<updater><report><push command="/usr/local/bin/push-report"/></report>'
                  '</updater>\n')
        dev.write("/etc/updater.conf", "<updater><report><push command='/bin/false'/></report><repository>")
        r = self.updater(dev)
        self.assertExit(r, 1)
        with open(self.newest_entry(dev)) as stream:
            self.assertEqual(dev.read("/tmp/pushed.json"), stream.read())
        self.assertTrue(jq(dev.path("/tmp/pushed.json"), '.outcome == "refused" and .failure.code == "configuration"'))
        dev.close()

    def test_push_by_post(self):
        # (case, sink mode, repository, timeout, WARNING or None)
        cases = [
            ("succeeds with the credentials file", "ok", "none", 10, None),
            ("server fails, the update and its reboot go on", "fail", "full", 10,
             "WARNING: failed pushing run report to '%(url)s' (HTTP status 500)"),
            ("server stalls", "stall", "none", 3, "WARNING: failed pushing run report to '%(url)s' ("),
            ("redirect to another host", "redirect", "none", 10,
             "WARNING: report push to '%(url)s' was redirected (307), not following"),
        ]
        for case, mode, repo, timeout, warning in cases:
            with self.subTest(case=case):
                dev = self.device(repo)
                other, other_log, _ = self.sink(dev, bind="127.0.0.2")
                sink_mode = "redirect:" + other.split("/reports")[0] if mode == "redirect" else mode
                url, log, keep = self.sink(dev, sink_mode, auth="device-1:s3cret-push")
                dev.write("/etc/tovalin/qelpasswd.xml",
                          "<credits xmlns:xlink='http://www.w3.org/1999/xlink'>"
                          "<creditentials xlink:href='%s' username='device-1' password='s3cret-push'/>"
                          "</credits>\n" % (url.split("/reports")[0] + "/"))
                dev.write("/etc/updater.conf", with_report(
                    config_text("/srv/repo"),
                    '<report><push url="%s" timeout="%d" attempts="3"/></report>' % (url, timeout)))
                started = time.monotonic()
                r = self.updater(dev, *([] if repo == "full" else ["--check-only"]))
                elapsed = time.monotonic() - started
                self.assertExit(r, 0)
                warnings = [line for line in self.records(r) if "push" in line and line.startswith("WARNING")]
                expected = [warning % {"url": url}] if warning else []
                self.assertEqual([w[:len(expected[0])] for w in warnings] if warning else warnings, expected, r.stderr)
                requests = self.sink_requests(log)
                # The first request goes without credentials, the answer to the challenge with them.
                self.assertTrue(requests and not requests[0]["authorization"], requests)
                self.assertEqual(self.sink_requests(other_log), [])
                self.assertNotIn("s3cret-push", dev.read(REPORT))
                if mode == "ok":
                    self.assertEqual([q["authorization"] for q in requests], [False, True])
                    self.assertEqual(requests[1]["contentType"], "application/json")
                    with open(os.path.join(keep, "000002.json")) as stream:
                        self.assertEqual(stream.read(), dev.read(REPORT))
                if mode == "fail":
                    self.assertEqual(len([q for q in requests if q["authorization"]]), 3)
                    self.assertRebooted(dev)
                    self.assertTrue(jq(dev.path(REPORT), '.outcome == "updated"'))
                if mode == "stall":
                    self.assertLess(elapsed, 20)
                dev.close()


# Waits in the download stage until /tmp/go appears, so that a run can be looked at.
WAITING_HOOK = """#!/bin/sh
if [ "$1" = download ]; then
    touch /tmp/in-hook
    i=0; while [ ! -e /tmp/go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
fi
exit 0
"""


class StatusCommand(ReportingCase):

    def test_status_during_a_run_takes_no_lock_and_writes_nothing(self):
        dev = self.device("three")
        dev.write("/usr/lib/updater/hook", WAITING_HOOK, mode=0o755)
        script = ("updater --max-wait-time=-1 --no-reboot >/tmp/run.log 2>&1 & pid=$!\n"
                  "i=0; while [ ! -e /tmp/in-hook ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                  "updater --status --json > /tmp/status.json; echo \"status $?\"\n"
                  "updater --status > /tmp/status.txt\n"
                  "echo \"pid $pid\"; touch /tmp/go; wait $pid; echo \"exit $?\"\n")
        r = dev.run(["sh", "-c", script], timeout=120)
        self.assertIn("status 0", r.stdout, r.stderr)
        self.assertIn("exit 0", r.stdout, dev.read("/tmp/run.log"))
        pid = int(r.stdout.split("pid ")[1].split()[0])
        status = json.loads(dev.read("/tmp/status.json"))
        self.assertEqual((status["status"], status["running"], status["runningPid"], status["lastRun"]),
                         ("ANALYZING", True, pid, None), status)
        text = dev.read("/tmp/status.txt")
        self.assertIn("status: ANALYZING (a run is going on, PID %d)\n" % pid, text)
        self.assertIn("last run: none\n", text)
        # Afterwards: the run installed without a reboot, which is now due.
        state = {p: dev.read(p) for p in (REPORT, "/var/lib/updater/status", "/var/log/updater/lastlog")}
        listing = sorted(dev.listdir("/var/lib/updater")), self.entries(dev)
        r = dev.run(["updater", "--status"])
        self.assertExit(r, 0)
        self.assertIn("last run: updated, mode update", r.stdout)
        self.assertIn("3 of 3 updates done", r.stdout)
        self.assertIn("reboot due: yes, not started\n", r.stdout)
        self.assertEqual({p: dev.read(p) for p in state}, state)
        self.assertEqual((sorted(dev.listdir("/var/lib/updater")), self.entries(dev)), listing)
        # A broken configuration is not the status command's business: it still answers.
        dev.write("/etc/updater.conf", "<updater><repository>")
        r = dev.run(["updater", "--status", "--json", "--log-to=/var/log/status.log"])
        self.assertExit(r, 0)
        self.assertEqual((json.loads(r.stdout)["lastRun"]["outcome"], r.stderr), ("updated", ""))
        self.assertEqual((sorted(dev.listdir("/var/lib/updater")), self.entries(dev)), listing)
        self.assertFalse(dev.exists("/var/log/status.log"))
        dev.close()


if __name__ == "__main__":
    unittest.main()
