"""The update run end to end: the real updater in a throwaway device, real rpm installing
into the device's rpm database, real gpgv, signed repositories over HTTP and file:.

Every case asserts the exit status, the records, the hook calls, the status and
update-state files, the packages installed afterwards and the reboot stand-ins.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updatecase import (HOOK_CONTROL, STANDIN_RPM, UPDATE_STATE, UpdateCase,  # noqa: E402
                        requests_seen, rpm_standin)

V = "1.8.2"


class Passes(UpdateCase):
    def test_no_newer_packages(self):
        dev = self.device("none")
        # a local repository is read at once, without the random start delay
        r = self.updater(dev, delay=True)
        self.assertExit(r, 0)
        self.assertFalse([l for l in self.records(r) if l.startswith("INFO: waiting ")], r.stderr)
        self.assertRecordsInOrder(r, ["INFO: running init hook",
                                      "INFO: updating packages from repository 'Test repository' (URI '/srv/repo')",
                                      "INFO: --- 0 UPDATE(S) ---", "INFO: no updates", "INFO: --- EXIT OK ---"])
        # the quiet installing passes find nothing either and say nothing
        self.assertEqual(self.records(r).count("INFO: --- 0 UPDATE(S) ---"), 1)
        self.assertEqual(self.hook_calls(dev), ["init " + V])
        self.assertEqual(self.status(dev), "READY\n")
        self.assertEqual(self.update_state(dev), "COMPLETE\n")
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)

    def test_check_only_reports_three_updates(self):
        dev = self.device("three", http=True)
        # a remote repository is contacted after the random start delay (0 or 1 s here)
        r = self.updater(dev, "--check-only", "--max-wait-time=1", delay=True)
        self.assertExit(r, 0)
        self.assertEqual(len({"INFO: waiting 0 secs before connection", "INFO: waiting 1 secs before connection"}
                             & set(self.records(r))), 1, r.stderr)
        self.assertRecordsInOrder(r, ["INFO: --- MODE check ---", "INFO: --- 3 UPDATE(S) ---",
                                      "INFO: need to update (3 packages):", "INFO: \taddon-x-2.0-1.noarch.rpm",
                                      "INFO: \talpha-2.0-1.noarch.rpm", "INFO: \tbeta-2.0-1.noarch.rpm",
                                      "INFO: --- EXIT OK ---"])
        self.assertNoRecord(r, "INFO: running download hook")
        self.assertEqual(self.hook_calls(dev), ["init " + V])
        # only the index, its signature and the primary list were fetched, no package
        self.assertFalse([p for p in self.requests_seen() if p.endswith(".rpm")], self.requests_seen())
        self.assertEqual(self.status(dev), "READY\n")
        self.assertEqual(self.update_state(dev), "AVAILABLE\n")
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)

    def test_installed_packages_are_read_beside_the_list_and_reported_where_the_resolver_starts(self):
        # The read runs on a thread of its own while the list is fetched and parsed; its
        # records are written after the list's, at the resolver's start, and only once.
        dev = self.device("three")
        for options in ([], ["--cache-only"]):
            with self.subTest(options=options):
                r = self.updater(dev, "--check-only", "--log-level", "debug", *options)
                self.assertExit(r, 0)
                lines = self.records(r)
                listed = max(i for i, l in enumerate(lines) if "-primary.xml" in l)
                read = [i for i, l in enumerate(lines) if l == "DEBUG: opened rpm transaction (NOT checking headers)"]
                self.assertTrue(read and read[0] > listed, r.stderr)
                resolving = lines.index("DEBUG: resolving for newer packages")
                self.assertEqual(len([i for i in read if i < resolving]), 1, r.stderr)
                self.assertRecordsInOrder(r, ["INFO: --- 3 UPDATE(S) ---", "INFO: --- EXIT OK ---"])

    def test_cache_only_run_reuses_the_index_and_still_downloads_packages(self):
        dev = self.device("base", http=True)
        self.assertExit(self.updater(dev, "--check-only"), 0)
        fetched = len(self.requests_seen())
        # no start delay either, although the repository is remote and the delay is on
        r = self.updater(dev, "--cache-only", "--no-reboot", delay=True)
        self.assertExit(r, 0)
        self.assertFalse([l for l in self.records(r) if l.startswith("INFO: waiting ")], r.stderr)
        self.assertEqual(sorted(self.requests_seen()[fetched:]),
                         ["/alpha-2.0-1.noarch.rpm", "/beta-2.0-1.noarch.rpm"])
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        self.assertEqual(self.status(dev), "READY\n")
        self.assertEqual(self.update_state(dev), "COMPLETE\n")

    def test_two_passes_install_everything_and_reboot(self):
        dev = self.device("full", http=True)
        r = self.updater(dev)
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, [
            "INFO: --- MODE update ---",
            "INFO: --- 5 UPDATE(S) ---", "INFO: --- FIRMWARE 2.0-1 ---", "INFO: need to update (5 packages):",
            "INFO: \taddon-x-2.0-1.noarch.rpm", "INFO: \talpha-2.0-1.noarch.rpm", "INFO: \tbeta-2.0-1.noarch.rpm",
            "INFO: \tgamma-2.0-1.noarch.rpm", "INFO: \tqel-release-2.0-1.noarch.rpm",
            "INFO: pass 1: all but add-ons",
            "INFO: starting update (2 packages):", "INFO: \talpha-2.0-1.noarch.rpm", "INFO: \tbeta-2.0-1.noarch.rpm",
            "INFO: running download hook", "INFO: downloading 2 packages", "INFO: verifying package signatures",
            "INFO: running update hook", "INFO: updating package(s)", "INFO: running postupdate hook",
            "INFO: packages installed OK",
            "INFO: pass 2: add-ons",
            "INFO: starting update (3 packages):", "INFO: \taddon-x-2.0-1.noarch.rpm",
            "INFO: \tgamma-2.0-1.noarch.rpm", "INFO: \tqel-release-2.0-1.noarch.rpm",
            "INFO: packages installed OK",
            "INFO: rebooting for upgrades to take full effect", "INFO: --- EXIT OK ---"])
        # the installing passes are quiet: one count and one firmware line, from the check pass
        self.assertEqual([l for l in self.records(r) if "UPDATE(S)" in l or "FIRMWARE" in l],
                         ["INFO: --- 5 UPDATE(S) ---", "INFO: --- FIRMWARE 2.0-1 ---"])
        self.assertEqual(self.hook_calls(dev), [
            "init " + V, "download " + V, "update %s 2" % V, "postupdate %s 2" % V,
            "download " + V, "update %s 3" % V, "postupdate %s 3" % V])
        self.assertEqual(self.update_state(dev), "COMPLETE\n")
        self.assertEqual(self.installed(dev), self.expect_installed(
            alpha="2.0", beta="2.0", addon_x="2.0", gamma="2.0", qel_release="2.0"))
        self.assertRebooted(dev)
        # the package cache is empty again
        self.assertEqual(dev.listdir("/var/cache/updater/base/packages"), [])

    def test_no_reboot(self):
        dev = self.device("full")
        r = self.updater(dev, "--no-reboot")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: pass 1: all but add-ons", "INFO: packages installed OK",
                                      "INFO: pass 2: add-ons", "INFO: packages installed OK", "INFO: --- EXIT OK ---"])
        self.assertNoRecord(r, "INFO: rebooting for upgrades to take full effect")
        self.assertEqual(len(self.hook_calls(dev)), 7)
        self.assertEqual(self.status(dev), "READY\n")
        self.assertEqual(self.update_state(dev), "COMPLETE\n")
        self.assertEqual(self.installed(dev), self.expect_installed(
            alpha="2.0", beta="2.0", addon_x="2.0", gamma="2.0", qel_release="2.0"))
        self.assertNoReboot(dev)

    def test_quiet_run_logs_only_what_it_does(self):
        dev = self.device("full")
        r = self.updater(dev, "--quiet", "--no-reboot")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: need to update (5 packages):", "INFO: starting update (2 packages):",
                                      "INFO: packages installed OK", "INFO: starting update (3 packages):",
                                      "INFO: packages installed OK"])
        for record in ["INFO: --- MODE update ---", "INFO: --- 5 UPDATE(S) ---", "INFO: --- FIRMWARE 2.0-1 ---",
                       "INFO: pass 1: all but add-ons", "INFO: pass 2: add-ons", "INFO: --- EXIT OK ---"]:
            self.assertNoRecord(r, record)
        self.assertEqual(self.update_state(dev), "COMPLETE\n")
        self.assertEqual(self.installed(dev), self.expect_installed(
            alpha="2.0", beta="2.0", addon_x="2.0", gamma="2.0", qel_release="2.0"))

    def test_test_mode_tests_every_pass_and_installs_nothing(self):
        dev = self.device("full")
        r = self.updater(dev, "--test")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, [
            "INFO: --- MODE test ---", "INFO: pass 1: all but add-ons", "INFO: testing update (2 packages):",
            "INFO: running test hook", "INFO: testing package(s) update", "INFO: running posttest hook",
            "INFO: packages tested OK", "INFO: pass 2: add-ons",
            # nothing was installed, so the last pass tests all five
            "INFO: testing update (5 packages):", "INFO: packages tested OK", "INFO: --- EXIT OK ---"])
        self.assertEqual(self.hook_calls(dev), [
            "init " + V, "download " + V, "test %s 2" % V, "posttest %s 2" % V,
            "download " + V, "test %s 5" % V, "posttest %s 5" % V])
        self.assertEqual(self.status(dev), "READY\n")
        # A dry run leaves the state a check leaves: the updates are still to be installed.
        self.assertEqual(self.update_state(dev), "AVAILABLE\n")
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)

    def test_test_mode_leaves_the_update_state_of_a_check(self):
        # repository, update state before, state after a check and after a test run alike
        cases = [
            ("full", None, "AVAILABLE\n"),
            ("full", "COMPLETE\n", "AVAILABLE\n"),
            ("full", "PENDING\n", "PENDING\n"),
            ("none", "AVAILABLE\n", "COMPLETE\n"),
            # the updater-only retry of a test run tests the updater and installs nothing
            ("needs-updater", "COMPLETE\n", "AVAILABLE\n"),
        ]
        for repo, before, after in cases:
            with self.subTest(repo=repo, before=before):
                dev = self.device(repo)
                for mode in ("--check-only", "--test"):
                    dev.remove(UPDATE_STATE)
                    if before is not None:
                        dev.write(UPDATE_STATE, before)
                    r = self.updater(dev, mode)
                    self.assertIn(r.returncode, (0, 1), r.stderr)
                    self.assertEqual(self.update_state(dev), after, mode)
                self.assertEqual(self.installed(dev), self.expect_installed())
                self.assertNoReboot(dev)

    def test_package_names_make_one_pass_and_leave_the_update_state(self):
        dev = self.device("full")
        dev.write(UPDATE_STATE, "AVAILABLE\n")
        before = dev.stat(UPDATE_STATE).st_mtime_ns
        r = self.updater(dev, "beta")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: --- 1 UPDATE(S) ---", "INFO: starting update (1 packages):",
                                      "INFO: \tbeta-2.0-1.noarch.rpm", "INFO: packages installed OK",
                                      "INFO: rebooting for upgrades to take full effect"])
        self.assertNoRecord(r, "INFO: pass 1: all but add-ons")
        self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V, "update %s 1" % V,
                                                "postupdate %s 1" % V])
        self.assertEqual(self.update_state(dev), "AVAILABLE\n")
        self.assertEqual(dev.stat(UPDATE_STATE).st_mtime_ns, before)
        self.assertEqual(self.installed(dev), self.expect_installed(beta="2.0"))
        self.assertRebooted(dev)

    def test_database_without_trusted_keys_checks_no_package_signature(self):
        # The index cannot be checked without keys either, so that check is switched off.
        dev = self.device("base", keys=False)
        r = self.updater(dev, "--no-md-sig-check", "--no-reboot")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: starting update (2 packages):", "INFO: downloading 2 packages",
                                      "INFO: running update hook", "INFO: packages installed OK"])
        self.assertNoRecord(r, "INFO: verifying package signatures")
        self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V, "update %s 2" % V,
                                                "postupdate %s 2" % V])
        self.assertEqual(self.status(dev), "READY\n")
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        self.assertEqual(self.update_state(dev), "COMPLETE\n")
        self.assertNoReboot(dev)

    def requests_seen(self):
        return requests_seen(self.request_log)


class NewerUpdater(UpdateCase):
    def test_newer_updater_is_installed_alone_first(self):
        dev = self.device("needs-updater")
        r = self.updater(dev)
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, [
            "ERROR: newer updater required to install: updater-running >= 0:1.9",
            "ERROR: failed updating, will try updating updater only", "INFO: --- RETRY UPDATER ONLY ---",
            "INFO: --- 1 UPDATE(S) ---", "INFO: --- UPDATER 1.9-1 ---", "INFO: starting update (1 packages):",
            "INFO: \tupdater-1.9-1.noarch.rpm", "INFO: packages installed OK",
            "INFO: rebooting for upgrades to take full effect", "INFO: --- EXIT OK ---"])
        self.assertNoRecord(r, "INFO: pass 1: all but add-ons")
        self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V, "update %s 1" % V,
                                                "postupdate %s 1" % V])
        self.assertEqual(self.update_state(dev), "PENDING\n")
        self.assertEqual(self.installed(dev), self.expect_installed(updater="1.9"))
        self.assertRebooted(dev)

    def test_no_newer_updater_in_the_repository(self):
        # Nothing offers the updater version asked for, so already the dependency closure
        # fails; the retry with the updater alone finds no update of it.
        dev = self.device("needs-updater-missing")
        r = self.updater(dev)
        self.assertExit(r, 1)
        self.assertRecordsInOrder(r, [
            "ERROR: unsatisfied non-file dependencies:", "ERROR: \tupdater-running >= 0:1.9",
            "ERROR: cannot update",
            "ERROR: failed updating, will try updating updater only", "INFO: --- RETRY UPDATER ONLY ---",
            "INFO: --- 0 UPDATE(S) ---", "INFO: no updates", "INFO: --- EXIT ERROR ---"])
        self.assertEqual(self.hook_calls(dev), ["init " + V])
        self.assertEqual(self.status(dev), "READY\n")
        self.assertIsNone(self.update_state(dev))
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)


    def test_every_requirement_on_the_running_updater_is_checked(self):
        # (requirement of alpha 2.0, repository, whether the updater-only retry follows); the
        # repositories of the retry cases offer updater 1.9, which the retry installs alone
        cases = [
            ("updater-running > 0:1.8.2", "needs-updater-gt", True),
            ("updater-running = 0:1.8.1", "needs-updater-1.8.1", True),
            ("updater-running < 0:1.8", "needs-updater-lt-1.8", True),
            ("updater-running >= 0:1.9", "needs-updater", True),
            ("updater-running = 0:1.8.2", "needs-updater-1.8.2", False),
            (None, "base", False),
        ]
        for requirement, repo, retry in cases:
            with self.subTest(requirement=requirement):
                dev = self.device(repo)
                r = self.updater(dev)
                self.assertExit(r, 0)
                refused = "ERROR: newer updater required to install: %s" % requirement
                if retry:
                    self.assertRecordsInOrder(r, [
                        refused, "ERROR: failed updating, will try updating updater only",
                        "INFO: --- RETRY UPDATER ONLY ---", "INFO: \tupdater-1.9-1.noarch.rpm",
                        "INFO: packages installed OK", "INFO: --- EXIT OK ---"])
                    self.assertEqual(self.update_state(dev), "PENDING\n")
                    self.assertEqual(self.installed(dev), self.expect_installed(updater="1.9"))
                else:
                    self.assertFalse([l for l in self.records(r) if l.startswith("ERROR: newer updater")], r.stderr)
                    self.assertNoRecord(r, "INFO: --- RETRY UPDATER ONLY ---")
                    self.assertEqual(self.update_state(dev), "COMPLETE\n")
                    self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
                self.assertRebooted(dev)
                dev.close()


class DependencyPulls(UpdateCase):
    def test_a_pull_never_reinstalls_or_downgrades(self):
        # alpha 2.0 needs beta-feature, which only a rebuilt beta 1.0 (installed in that
        # version) or an older beta offers: rpm would refuse either, so nothing is offered
        for repo in ("pull-reinstall", "pull-downgrade"):
            with self.subTest(repo=repo):
                dev = self.device(repo)
                r = self.updater(dev, "--check-only")
                self.assertExit(r, 1)
                self.assertRecordsInOrder(r, [
                    "ERROR: unsatisfied non-file dependencies:", "ERROR: \tbeta-feature", "ERROR: cannot update",
                    "ERROR: failed updating, will try updating updater only", "INFO: --- 0 UPDATE(S) ---",
                    "INFO: --- EXIT ERROR ---"])
                self.assertNoRecord(r, "INFO: need to update (2 packages):")
                self.assertEqual(self.update_state(dev), None)
                self.assertEqual(self.installed(dev), self.expect_installed())
                self.assertNoReboot(dev)
                dev.close()


class Failures(UpdateCase):
    def test_download_hook_failing(self):
        dev = self.device("full")
        dev.write(HOOK_CONTROL + "/exit-download", "3\n")
        r = self.updater(dev)
        self.assertExit(r, 1)
        self.assertRecordsInOrder(r, [
            "INFO: pass 1: all but add-ons", "INFO: running download hook", "ERROR: hook failed (exit code 3)",
            "ERROR: failed updating, will try updating updater only", "INFO: --- RETRY UPDATER ONLY ---",
            "INFO: --- 0 UPDATE(S) ---", "INFO: --- EXIT ERROR ---"])
        self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V])
        self.assertEqual(self.status(dev), "READY\n")
        # a pass that installed nothing leaves nothing pending
        self.assertEqual(self.update_state(dev), "AVAILABLE\n")
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)

    def test_no_hook_script(self):
        dev = self.device("full", hook=False)
        r = self.updater(dev)
        self.assertExit(r, 1)
        self.assertRecordsInOrder(r, ["INFO: running init hook", "ERROR: hook failed (exit code 1)",
                                      "INFO: --- EXIT ERROR ---"])
        self.assertNoRecord(r, "INFO: --- 5 UPDATE(S) ---")
        self.assertEqual(self.status(dev), "READY\n")
        self.assertIsNone(self.update_state(dev))
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)

    def test_init_hook_failing_or_interrupted_ends_the_run(self):
        for control, value, record in [("exit-init", "7\n", "ERROR: hook failed (exit code 7)"),
                                        ("die-init", "", "ERROR: hook was interrupted")]:
            with self.subTest(control=control):
                dev = self.device("full")
                dev.write(HOOK_CONTROL + "/" + control, value)
                r = self.updater(dev)
                self.assertExit(r, 1)
                self.assertRecordsInOrder(r, ["INFO: running init hook", record, "INFO: --- EXIT ERROR ---"])
                self.assertNoRecord(r, "INFO: --- 5 UPDATE(S) ---")
                self.assertEqual(self.hook_calls(dev), ["init " + V])
                self.assertEqual(self.status(dev), "READY\n")
                self.assertIsNone(self.update_state(dev))
                self.assertEqual(self.installed(dev), self.expect_installed())
                dev.close()

    def test_packages_failing_their_checks_never_reach_rpm(self):
        cases = [
            ("tampered", [
                "WARNING: invalid checksum on '/var/cache/updater/base/packages/alpha-2.0-1.noarch.rpm'; "
                "retrying with bypass of http caches",
                "ERROR: invalid checksum on '/var/cache/updater/base/packages/alpha-2.0-1.noarch.rpm'",
                "ERROR: failed downloading packages"]),
            ("untrusted-signer", [
                "INFO: verifying package signatures", "ERROR: failed verifying package 'alpha-2.0-1.noarch.rpm'"]),
        ]
        for repo, records in cases:
            with self.subTest(repo=repo):
                dev = self.device(repo)
                r = self.updater(dev)
                self.assertExit(r, 1)
                self.assertRecordsInOrder(r, ["INFO: pass 1: all but add-ons", "INFO: downloading 2 packages"]
                                          + records + ["ERROR: failed updating, will try updating updater only",
                                                       "INFO: --- EXIT ERROR ---"])
                self.assertNoRecord(r, "INFO: updating package(s)")
                self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V])
                self.assertEqual(self.status(dev), "READY\n")
                self.assertEqual(self.installed(dev), self.expect_installed())
                self.assertNoReboot(dev)
                dev.close()

    def test_rpm_exiting_with_1(self):
        # rpm refuses a new add-on that requires a file nothing provides; the updater itself
        # ignores file requirements, so only rpm finds out, in the add-on pass.
        dev = self.device("rpm-fails")
        r = self.updater(dev)
        self.assertExit(r, 1)
        self.assertRecordsInOrder(r, [
            "INFO: --- 1 UPDATE(S) ---", "INFO: pass 1: all but add-ons", "INFO: pass 2: add-ons",
            "INFO: starting update (1 packages):", "INFO: \taddon-new-1.0-1.noarch.rpm",
            "INFO: updating package(s)", "INFO: running postupdate hook",
            "ERROR: package installation FAILED (exit code 1)",
            "ERROR: failed updating, will try updating updater only", "INFO: --- RETRY UPDATER ONLY ---",
            "INFO: --- 0 UPDATE(S) ---", "INFO: --- EXIT ERROR ---"])
        self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V, "update %s 1" % V,
                                                "postupdate %s 1" % V])
        self.assertEqual(self.status(dev), "READY\n")
        self.assertEqual(self.update_state(dev), "AVAILABLE\n")
        self.assertEqual(self.installed(dev), self.expect_installed())
        self.assertNoReboot(dev)

    def test_passes_that_miss_updates_mark_the_device_corrupted(self):
        # The first pass installs an alpha that makes rpm erase the release package, so the
        # second pass no longer finds the release update the check pass reported.
        dev = self.device("inconsistent")
        r = self.updater(dev)
        self.assertExit(r, 2)
        self.assertRecordsInOrder(r, [
            "INFO: --- 2 UPDATE(S) ---", "INFO: pass 1: all but add-ons", "INFO: \talpha-2.0-1.noarch.rpm",
            "INFO: packages installed OK", "INFO: pass 2: add-ons",
            "FATAL: failed passing all updates but update process succeeded, SYSTEM MAY BE CORRUPTED",
            "INFO: --- EXIT FATAL ---"])
        self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V, "update %s 1" % V,
                                                "postupdate %s 1" % V])
        self.assertEqual(self.status(dev), "CORRUPTED\n")
        self.assertEqual(self.update_state(dev), "CORRUPTED\n")
        installed = self.expect_installed(alpha="2.0")
        installed.remove("qel-release-1.0")
        self.assertEqual(self.installed(dev), installed)
        self.assertNoReboot(dev)

    def test_rpm_killed_while_installing(self):
        dev = self.device("full")
        dev.write(STANDIN_RPM, rpm_standin("kill-self"), mode=0o755)
        r = self.updater(dev)
        self.assertExit(r, 2)
        self.assertRecordsInOrder(r, [
            "INFO: pass 1: all but add-ons", "INFO: updating package(s)",
            "FATAL: rpm was interrupted, installation may be incomplete; SYSTEM MAY BE CORRUPTED",
            "INFO: --- EXIT FATAL ---"])
        self.assertNoRecord(r, "INFO: pass 2: add-ons")
        # The update stage is paired with its postupdate stage, also when rpm was killed.
        self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V, "update %s 2" % V,
                                                "postupdate %s 2" % V])
        self.assertEqual(self.status(dev), "CORRUPTED\n")
        self.assertEqual(self.update_state(dev), "CORRUPTED\n")
        self.assertNoReboot(dev)
        # the next start refuses to touch the device
        dev.remove(STANDIN_RPM)
        r = self.updater(dev)
        self.assertExit(r, 2)
        self.assertRecordsInOrder(r, ["FATAL: system is corrupted cannot update", "INFO: --- EXIT FATAL ---"])
        self.assertEqual(self.hook_calls(dev), ["init " + V, "download " + V, "update %s 2" % V,
                                                "postupdate %s 2" % V])
        self.assertEqual(self.installed(dev), self.expect_installed())

    def test_rpm_killed_in_the_second_pass_outweighs_the_reboot(self):
        # The first pass installed and asked for a reboot; the interrupted second pass
        # leaves a possibly corrupted device, which must not be reported as a success.
        dev = self.device("full")
        dev.write(STANDIN_RPM, rpm_standin("kill-self-second"), mode=0o755)
        r = self.updater(dev)
        self.assertExit(r, 2)
        self.assertRecordsInOrder(r, [
            "INFO: pass 1: all but add-ons", "INFO: packages installed OK", "INFO: pass 2: add-ons",
            "FATAL: rpm was interrupted, installation may be incomplete; SYSTEM MAY BE CORRUPTED",
            "INFO: --- EXIT FATAL ---"])
        self.assertEqual(self.status(dev), "CORRUPTED\n")
        self.assertEqual(self.update_state(dev), "CORRUPTED\n")
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        self.assertNoReboot(dev)


if __name__ == "__main__":
    unittest.main()
