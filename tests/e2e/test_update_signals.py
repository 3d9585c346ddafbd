"""The update run under signals: termination while the index is fetched and while rpm
installs, and the updater killed at every stage of a two-pass run followed by the next
start, which must do the right thing with the status left behind."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updatecase import HOOK_CONTROL, STANDIN_RPM, UpdateCase, requests_seen, rpm_standin  # noqa: E402

V = "1.8.2"
ALL_NEW = dict(alpha="2.0", beta="2.0", addon_x="2.0", gamma="2.0", qel_release="2.0")
FIRST_PASS = dict(alpha="2.0", beta="2.0")


class Termination(UpdateCase):
    def test_sigterm_while_the_index_is_fetched_ends_the_process_at_once(self):
        dev = self.device("full", http=True, faults={"/repodata/repomd.xml": "hang"})
        outcome = {}
        runner = threading.Thread(target=lambda: outcome.update(r=self.updater(dev, timeout=60)))
        runner.start()
        deadline = time.monotonic() + 20
        while "/repodata/repomd.xml" not in requests_seen(self.request_log):
            self.assertLess(time.monotonic(), deadline, "the index was never requested")
            time.sleep(0.05)
        started = time.monotonic()
        dev.run("kill -TERM $(cat /run/updater/lock)")
        runner.join(30)
        self.assertFalse(runner.is_alive())
        self.assertLess(time.monotonic() - started, 5)
        r = outcome["r"]
        self.assertEqual(r.returncode, -15, r.stderr)
        self.assertNoRecord(r, "INFO: --- EXIT ERROR ---")
        self.assertEqual(self.hook_calls(dev), ["init " + V])
        self.assertEqual(self.status(dev), "ANALYZING\n")
        self.assertEqual(self.installed(dev), self.expect_installed())
        # ANALYZING does not block the next start
        with open(os.path.join(os.path.dirname(self.request_log), "server.json"), "w") as stream:
            stream.write("{}")
        time.sleep(0.1)
        r = self.updater(dev, "--check-only")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: --- 5 UPDATE(S) ---"])

    def test_sigterm_while_rpm_installs_is_recorded_and_the_install_finishes(self):
        dev = self.device("full")
        dev.write(STANDIN_RPM, rpm_standin("term-parent"), mode=0o755)
        r = self.updater(dev)
        # The first pass installed completely and asks for the reboot; the second pass
        # stops after its dependency check because of the recorded signal, so part of the
        # updates remain.
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: pass 1: all but add-ons", "INFO: updating package(s)",
                                      "INFO: running postupdate hook", "INFO: packages installed OK",
                                      "INFO: pass 2: add-ons", "INFO: rebooting for upgrades to take full effect",
                                      "INFO: --- EXIT OK ---"])
        self.assertEqual(self.records(r).count("INFO: running download hook"), 1)
        self.assertNoRecord(r, "INFO: starting update (3 packages):")
        self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V, "update %s 2" % V,
                                                "postupdate %s 2" % V])
        self.assertEqual(self.installed(dev), self.expect_installed(**FIRST_PASS))
        self.assertEqual(self.update_state(dev), "PENDING\n")
        self.assertRebooted(dev)


class KilledAtEveryStage(UpdateCase):
    """SIGKILL at each stage a two-pass run reaches, then a plain next start."""

    # (where, which occurrence, status left behind, packages installed when killed)
    STAGES = [
        ("init", 1, None, {}),
        ("download", 1, "ANALYZING\n", {}),
        ("update", 1, "DOWNLOADING\n", {}),
        ("rpm", 1, "UPDATING\n", {}),
        ("postupdate", 1, "PKGSDONE\n", FIRST_PASS),
        ("download", 2, "ANALYZING\n", FIRST_PASS),
        ("update", 2, "DOWNLOADING\n", FIRST_PASS),
        ("postupdate", 2, "PKGSDONE\n", ALL_NEW),
    ]

    def test_next_start_after_a_kill(self):
        for where, occurrence, status, installed in self.STAGES:
            with self.subTest(stage=where, occurrence=occurrence):
                dev = self.device("full")
                if where == "rpm":
                    dev.write(STANDIN_RPM, rpm_standin("kill-parent"), mode=0o755)
                else:
                    dev.write(HOOK_CONTROL + "/kill-" + where, "%d\n" % occurrence)
                r = self.updater(dev)
                self.assertEqual(r.returncode, -9, r.stderr)
                self.assertEqual(self.status(dev), status)
                self.assertEqual(self.installed(dev), self.expect_installed(**installed))

                dev.remove(STANDIN_RPM)
                dev.remove(HOOK_CONTROL + "/kill-" + where)
                r = self.updater(dev)
                if where == "rpm":
                    # an installation that may be incomplete blocks every later run
                    self.assertExit(r, 2)
                    self.assertRecordsInOrder(r, [
                        "FATAL: a previous update was interrupted; SYSTEM MAY BE CORRUPTED! Aborting",
                        "INFO: --- EXIT FATAL ---"])
                    self.assertEqual(self.status(dev), "CORRUPTED\n")
                    self.assertEqual(self.update_state(dev), "CORRUPTED\n")
                    self.assertNoReboot(dev)
                else:
                    self.assertExit(r, 0)
                    self.assertEqual(self.installed(dev), self.expect_installed(**ALL_NEW))
                    self.assertEqual(self.update_state(dev), "COMPLETE\n")
                    if installed == ALL_NEW:
                        # nothing was left to install, so nothing asks for the reboot
                        self.assertEqual(self.status(dev), "READY\n")
                        self.assertNoReboot(dev)
                    else:
                        self.assertRebooted(dev)
                dev.close()


if __name__ == "__main__":
    unittest.main()
