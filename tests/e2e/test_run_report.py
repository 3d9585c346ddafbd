"""The run report /var/lib/updater/last-run.json, end to end: after an installing run, a
check-only run, a failing run and a run ended by SIGTERM the report is whole JSON that jq
reads, with the fields and values each run must give; a report directory that is full or
read-only costs a WARNING and nothing else."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updatecase import HOOK_CONTROL, UpdateCase  # noqa: E402

REPORT = "/var/lib/updater/last-run.json"
V = "1.8.2"

# Holds the instance lock (a record lock, as the updater takes it) until killed.
HOLD_LOCK = ("import fcntl, sys, time\n"
             "f = open(sys.argv[1], 'a')\n"
             "fcntl.lockf(f, fcntl.LOCK_EX)\n"
             "open(sys.argv[2], 'w').close()\n"
             "time.sleep(60)\n")

# The sandbox has no device identity: the records about it are errors of every run.
RUN_ERRORS = r'def run_errors: [.errors[] | select(test("/proc/cpuinfo|default password") | not)]; '

# Every report, whatever the run: the fields, their types and the time format.
SHAPE = r"""
  def iso: type == "string" and test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$");
  def text_or_null: type == "string" or type == "null";
  (keys_unsorted | sort) == (["schema", "version", "mode", "started", "ended", "exitStatus", "exitReport", "signal",
                              "status", "updateState", "repository", "updates", "downloadedBytes",
                              "deltaSavedBytes", "reboot", "errors", "errorsOmitted", "outcome", "failure", "errorCodes",
                              "device", "product"] | sort)
  and .schema == 2 and .version == "%s" and (.started | iso) and (.ended | iso) and .started <= .ended
  and ([.outcome] | inside(["updated", "none", "available", "deferred", "offline", "refused", "failed",
                            "corrupted", "recovered"]))
  and (.errorCodes | length) == (.errors | length) and all(.errorCodes[]; test("^[a-z][a-z-]*$"))
  and (.failure == null or ((.failure | keys) == ["code", "text"] and (.failure.code | test("^[a-z][a-z-]*$"))))
  and (.device | keys) == ["bootId", "hostname", "machineId", "revision", "serial"]
  and all(.device[]; text_or_null) and (.device.hostname | type) == "string"
  and (.product | keys) == ["name", "release", "releaseBefore", "releasePackage"] and all(.product[]; text_or_null)
  and (.exitStatus | type) == "number" and (.reboot | type) == "boolean"
  and (.downloadedBytes | type) == "number" and (.deltaSavedBytes | type) == "number"
  and (.errors | type) == "array"
  and (.repository | keys) == ["id", "indexTimestamp", "uri"]
  and all(.updates[]; (keys | sort) == ["arch", "done", "from", "name", "pass", "to"])
""" % V

ALL_FIVE = [
    {"name": "addon-x", "arch": "noarch", "from": "1.0-1", "to": "2.0-1", "pass": 2, "done": True},
    {"name": "alpha", "arch": "noarch", "from": "1.0-1", "to": "2.0-1", "pass": 1, "done": True},
    {"name": "beta", "arch": "noarch", "from": "1.0-1", "to": "2.0-1", "pass": 1, "done": True},
    {"name": "gamma", "arch": "noarch", "from": "1.0-1", "to": "2.0-1", "pass": 2, "done": True},
    {"name": "qel-release", "arch": "noarch", "from": "1.0-1", "to": "2.0-1", "pass": 2, "done": True},
]


def jq(path, program):
    """jq -e over the report file: True when the program's last output is neither false nor null."""
    return subprocess.run(["jq", "-e", program, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True).returncode == 0


class Reports(UpdateCase):
    # (case, repository, served over HTTP, hook controls, arguments, exit status, jq program)
    CASES = [
        ("installing run", "full", True, {}, [], 0,
         '.mode == "update" and .exitStatus == 0 and .exitReport == "OK" and .signal == null'
         ' and .outcome == "updated" and .failure == null'
         ' and .product == {"name": "Test product", "releasePackage": "qel-release", "release": "2.0-1",'
         ' "releaseBefore": "1.0-1"}'
         ' and .status == "REBOOTING" and .updateState == "COMPLETE" and .reboot == true'
         ' and .repository.id == "base" and (.repository.uri | startswith("http://127.0.0.1:"))'
         ' and .repository.indexTimestamp > 1000000000 and .downloadedBytes > 0 and run_errors == []'
         ' and (.updates | sort_by(.name)) == %s' % json.dumps(ALL_FIVE)),
        ("check-only run", "three", False, {}, ["--check-only"], 0,
         '.mode == "check" and .exitReport == "OK" and .status == "READY" and .updateState == "AVAILABLE"'
         ' and .outcome == "available" and .failure == null and .product.release == "1.0-1"'
         ' and .product.releaseBefore == null'
         ' and .reboot == false and .repository.uri == "file:///srv/repo" and .downloadedBytes == 0'
         ' and ([.updates[] | [.name, .from, .to, .pass, .done]] | sort)'
         ' == [["addon-x", "1.0-1", "2.0-1", 0, false], ["alpha", "1.0-1", "2.0-1", 0, false],'
         '     ["beta", "1.0-1", "2.0-1", 0, false]]'),
        ("failing run", "needs-updater-missing", False, {}, [], 1,
         '.exitStatus == 1 and .exitReport == "ERROR" and .signal == null and .reboot == false'
         ' and .outcome == "failed" and .failure.code == "dependencies"'
         ' and .failure.text == "unsatisfied non-file dependencies:"'
         ' and .status == "READY" and .updateState == null and run_errors == ["unsatisfied non-file dependencies:",'
         ' "\\tupdater-running >= 0:1.9", "cannot update", "failed updating, will try updating updater only"] and all(.updates[]; .done == false)'),
        ("run ended by SIGTERM", "full", False, {"term-download": ""}, [], -15,
         '.exitStatus == 1 and .exitReport == "ERROR" and .signal == 15 and .reboot == false'
         ' and .outcome == "failed" and .failure.code == "interrupted"'
         ' and .status == "READY" and run_errors == ["terminated by signal #15: Terminated"]'
         ' and ([.updates[] | select(.pass == 1) | .name] | sort) == ["alpha", "beta"]'
         ' and all(.updates[]; .done == false)'),
    ]

    def test_reports_of_runs(self):
        for case, repo, http, controls, args, status, program in self.CASES:
            with self.subTest(case=case):
                dev = self.device(repo, http=http)
                for name, text in controls.items():
                    dev.write(HOOK_CONTROL + "/" + name, text)
                r = self.updater(dev, *args)
                self.assertEqual(r.returncode, status, r.stderr)
                path = dev.path(REPORT)
                text = dev.read(REPORT)
                self.assertIsNotNone(text, r.stderr)
                self.assertTrue(jq(path, SHAPE), text)
                self.assertTrue(jq(path, RUN_ERRORS + program), text)
                self.assertEqual(dev.stat(REPORT).st_mode & 0o777, 0o600)
                # no temporary file left beside the status files and the report
                self.assertEqual([n for n in dev.listdir("/var/lib/updater")
                                  if n not in ("last-run.json", "status", "update-state", "history")], [])
                dev.close()

    def test_signal_while_downloading_leaves_the_report_of_that_end(self):
        # While the index or a package is fetched the termination signals act as before the
        # process started: the process ends at once, and still leaves its report.
        cases = [("index", "repodata/repomd.xml", "/var/cache/updater/base/repomd.xml.new.tmp", "ANALYZING", 15),
                 ("package", "alpha-2.0-1.noarch.rpm", "/var/cache/updater/base/partial/alpha-2.0-1.noarch.rpm.tmp",
                  "DOWNLOADING", 15)]
        for case, path, started, status, signal in cases:
            with self.subTest(case=case):
                dev = self.device("full", http=True, faults={"/" + path: "hang"})
                dev.write(REPORT, "earlier\n")
                # A second name of another file at the handler's temporary name (one that a
                # kernel without protected hard links lets any user make) is never written.
                dev.write("/etc/victim", "precious\n", mode=0o600)
                os.link(dev.path("/etc/victim"), dev.path(REPORT + ".signal"))
                script = ("updater --max-wait-time=-1 & pid=$!\n"
                          "i=0; while [ ! -e %s ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                          "sleep 0.2; kill -%d $pid; wait $pid; echo \"exit $?\"\n" % (started, signal))
                r = dev.run(["sh", "-c", script], timeout=60)
                self.assertIn("exit %d" % (128 + signal), r.stdout, r.stderr)
                text = dev.read(REPORT)
                self.assertTrue(jq(dev.path(REPORT), SHAPE), text)
                name = {15: "Terminated"}[signal]
                self.assertTrue(jq(dev.path(REPORT), RUN_ERRORS +
                                   '.exitStatus == 1 and .exitReport == "ERROR" and .signal == %d and .status == "%s"'
                                   ' and .reboot == false and run_errors == ["terminated by signal #%d: %s"]'
                                   % (signal, status, signal, name)), text)
                self.assertEqual(dev.stat(REPORT).st_mode & 0o777, 0o600)
                self.assertEqual([n for n in dev.listdir("/var/lib/updater") if n.startswith("last-run.json.")], [])
                self.assertEqual(dev.read("/etc/victim"), "precious\n")
                dev.close()

    def test_no_report_without_the_lock(self):
        # A run that never got the lock leaves the report of the run that holds it alone.
        dev = self.device("none")
        dev.write(REPORT, "earlier\n")
        ready = dev.path("/tmp/holding")
        dev.mkdir("/run/updater", mode=0o700)
        holder = dev.spawn([sys.executable, "-c", HOLD_LOCK, dev.path("/run/updater/lock"), ready])
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            self.assertLess(time.monotonic(), deadline, "the lock was never taken")
            time.sleep(0.02)
        try:
            r = self.updater(dev, "--lock-timeout=1")
        finally:
            holder.kill()
        self.assertExit(r, 1)
        self.assertEqual(dev.read(REPORT), "earlier\n")
        # Its own report goes into the history beside it.
        history = "/var/lib/updater/history"
        entries = [n for n in dev.listdir(history) if n.startswith("run-")]
        self.assertEqual(len(entries), 1)
        entry = json.loads(dev.read(history + "/" + entries[0]))
        self.assertEqual((entry["outcome"], entry["failure"]["code"], entry["repository"]),
                         ("refused", "locked", None), entry)
        self.assertTrue(entry["failure"]["text"].startswith("failed acquiring lock file"), entry)

    def test_report_directory_full_or_read_only(self):
        cases = [
            ("full", "mount -t tmpfs -o size=%d tmpfs /var/lib/updater"
                     " && printf 'READY\\n' > /var/lib/updater/status"
                     " && { dd if=/dev/zero of=/var/lib/updater/filler bs=4096 2>/dev/null; true; }"
             % (64 * 1024)),
            ("read-only", "printf 'READY\\n' > /var/lib/updater/status && mount --bind -o ro /var/lib/updater"
                          " /var/lib/updater && mount -o remount,bind,ro /var/lib/updater"),
        ]
        for case, setup in cases:
            with self.subTest(case=case):
                dev = self.device("three")
                dev.run(setup, check=True)
                r = self.updater(dev, "--check-only")
                self.assertExit(r, 0)
                self.assertRecordsInOrder(r, ["INFO: --- EXIT OK ---", "WARNING: failed writing run report"])
                self.assertFalse(dev.exists(REPORT))
                self.assertFalse([n for n in dev.listdir("/var/lib/updater") if n.startswith("last-run")])
                dev.close()


if __name__ == "__main__":
    unittest.main()
