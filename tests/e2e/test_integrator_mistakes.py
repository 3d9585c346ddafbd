"""The mistakes a new integrator makes, each with the records a user sees.

A device is set up as the examples and the manual page say, and then one thing is done
wrong: a mistyped scheme, a repository path with characters a URL must escape, a hook
that cannot run, a key that is not imported, a typing error in a configuration file, a
configuration that is no file at all, a full state directory. Each case checks the records
that tell the user what to do, and that nothing of a wrong setting is half applied.
"""
import json
import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rpmfixtures  # noqa: E402
from updatecase import (HOOK, HOOK_CALLS, STANDIN_RPM, VERSION, Fixtures, UpdateCase,  # noqa: E402
                        config_text, requests_seen)

V = VERSION
CONFIG = "/etc/updater.conf"
DEFAULTS = "/usr/share/resources/default/updater/defaults.conf"
HOOK_PATH = "/usr/lib/updater/hook"
REPORT = "/var/lib/updater/last-run.json"
# The recording hook, which also notes what a posttest or postupdate stage learns.
RESULT_HOOK = HOOK.replace('echo "$*" >> ', 'echo "$*${UPDATER_RESULT:+ result=$UPDATER_RESULT}'
                                             '${UPDATER_RPM_EXIT_CODE:+ rpm=$UPDATER_RPM_EXIT_CODE}" >> ', 1)
HOOK_MISSING_ADVICE = "no update runs without it (an example is /usr/share/doc/updater/examples/hook)"

# Package files whose names a request path must escape: a space, "#", "?" and "%".
ODD_NAMES = {"alpha": "alpha 2.0#1.noarch.rpm", "beta": "beta?2.0%1.noarch.rpm"}


class MistakeFixtures(Fixtures):
    """The shared fixtures, plus a repository whose package files have odd names and one
    whose index is signed by a key the device does not hold."""

    def __init__(self, work):
        super().__init__(work)
        odd = os.path.join(work, "repos", "odd-names")
        os.makedirs(odd)
        for key, name in ODD_NAMES.items():
            shutil.copyfile(self.newer[key], os.path.join(odd, name))
        rpmfixtures.make_repo(odd, [], key=self.key)
        self.repos["odd-names"] = odd
        other = os.path.join(work, "repos", "other-signer")
        shutil.copytree(self.repos["base"], other)
        rpmfixtures.sign_file(os.path.join(other, "repodata", "repomd.xml"), self.other_key,
                              output=os.path.join(other, "repodata", "repomd.xml.asc"))
        self.repos["other-signer"] = other
        self.key_ids = {"key": self.key.keyid.lower(), "other": self.other_key.keyid.lower()}
        self.key.close()
        self.other_key.close()


class IntegratorMistakes(UpdateCase):
    FIXTURES = MistakeFixtures
    WORK_PREFIX = "updater-mistakes-test."

    def location(self, dev):
        return re.search(r'<location href="([^"]*)"', dev.read(CONFIG)).group(1)

    def assertRecordsAbsent(self, result, texts):
        for text in texts:
            self.assertNotIn(text, result.stderr)

    # ------------------------------------------------------------------ URLs

    def test_urls(self):
        # (case, how the location is written from the served one, exit status, records in order)
        cases = [
            ("mistyped scheme", lambda url: url.replace("http://", "htps://"), 1,
             ["ERROR: scheme 'htps' not supported"]),
            ("ftp with a port", lambda url: url.replace("http://", "ftp://"), 1, ["ERROR: scheme 'ftp' not supported"]),
            ("upper-case scheme", lambda url: url.replace("http://", "HTTP://"), 0,
             ["INFO: --- 2 UPDATE(S) ---", "INFO: packages installed OK"]),
            # The fetch error names the resource, then the full URL; a password never shows.
            ("missing repository", lambda url: url.replace("://", "://fleet:s3cret@") + "nowhere/", 1,
             ["INFO: the URL tried was '%s'", "ERROR: could not update repository data"]),
        ]
        for name, written, status, records in cases:
            with self.subTest(name):
                dev = self.device("base", http=True)
                served = self.location(dev)
                dev.write(CONFIG, config_text(written(served)))
                r = self.updater(dev, "--no-reboot")
                self.assertExit(r, status)
                url = served.rstrip("/") + "/nowhere/repodata/repomd.xml"
                self.assertRecordsInOrder(r, [record.replace("%s", url) for record in records])
                self.assertEqual([line for line in self.records(r) if "tried was" in line and "s3cret" in line], [])
                if status != 0:
                    self.assertEqual(self.installed(dev), self.expect_installed())
                dev.close()
        with self.subTest("file: with one slash"):
            dev = self.device("base")
            dev.write(CONFIG, config_text("file:/srv/repo"))
            r = self.updater(dev, "--check-only")
            self.assertExit(r, 0)
            self.assertRecordsInOrder(r, ["INFO: --- 2 UPDATE(S) ---"])

    def test_package_names_that_need_escaping(self):
        dev = self.device("odd-names", http=True)
        r = self.updater(dev, "--no-reboot")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: --- 2 UPDATE(S) ---", "INFO: packages installed OK"])
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))
        # Each file was asked for once, escaped as a request path must be (in any order: the
        # packages come on several connections at once).
        seen = requests_seen(self.request_log)
        self.assertEqual(sorted(p.lower() for p in seen if p.endswith(".rpm")),
                         ["/alpha%202.0%231.noarch.rpm", "/beta%3f2.0%251.noarch.rpm"])

    # ------------------------------------------------------------------ messages

    def test_hooks_that_cannot_run(self):
        cases = [
            ("missing", None, None, "the hook '%s' is missing" % HOOK_PATH),
            ("not executable", RESULT_HOOK, 0o644, "the hook '%s' is not executable" % HOOK_PATH),
            ("interpreter missing", "#!/bin/no-such-shell\nexit 0\n", 0o755,
             "the hook '%s' names the interpreter '/bin/no-such-shell', which is missing" % HOOK_PATH),
        ]
        for name, text, mode, fault in cases:
            with self.subTest(name):
                dev = self.device("base", hook=False)
                if text is not None:
                    dev.write(HOOK_PATH, text, mode=mode)
                r = self.updater(dev)
                self.assertExit(r, 1)
                self.assertRecordsInOrder(r, ["INFO: running init hook", "ERROR: hook failed (exit code 1)",
                                              "WARNING: %s: %s" % (fault, HOOK_MISSING_ADVICE)])
                self.assertEqual(self.installed(dev), self.expect_installed())
                dev.close()
        with self.subTest("a hook that fails by itself is not diagnosed"):
            dev = self.device("base")
            dev.write("/etc/hook-control/exit-init", "1")
            r = self.updater(dev)
            self.assertRecordsInOrder(r, ["ERROR: hook failed (exit code 1)"])
            self.assertNotIn(HOOK_MISSING_ADVICE, r.stderr)

    def test_keys_and_signatures(self):
        ids = self.fx.key_ids
        cases = [
            ("no key imported", "base", False,
             ["WARNING: no trusted keys to verify file",
              "INFO: the rpm database holds no key: import the repository's key with rpm --import",
              "ERROR: invalid metadata signature"]),
            ("index signed by another key", "other-signer", True,
             ["ERROR: invalid metadata signature",
              "WARNING: the index is signed by key ID %s; the rpm database trusts key IDs %s"
              % (ids["other"], ids["key"])]),
            ("package signed by another key", "untrusted-signer", True,
             ["ERROR: failed verifying package 'alpha-2.0-1.noarch.rpm'",
              "ERROR: package 'alpha-2.0-1.noarch.rpm' is signed by key ID %s, which is not imported into the "
              "rpm database" % ids["other"]]),
        ]
        for name, repo, keys, records in cases:
            with self.subTest(name):
                dev = self.device(repo, keys=keys)
                r = self.updater(dev)
                self.assertExit(r, 1)
                self.assertRecordsInOrder(r, records)
                errors = json.loads(dev.read(REPORT))["errors"]
                for record in records:
                    if record.startswith("ERROR: "):
                        self.assertIn(record[len("ERROR: "):], errors)
                self.assertEqual(self.installed(dev), self.expect_installed())
                dev.close()

    def test_rpms_own_reason_is_an_error(self):
        dev = self.device("rpm-fails")
        r = self.updater(dev)
        self.assertExit(r, 1)
        self.assertRecordsInOrder(r, ["ERROR: package installation FAILED (exit code 1)",
                                      "ERROR: rpm: Failed dependencies:"])
        reasons = [line for line in self.records(r) if line.startswith("ERROR: rpm: ")]
        self.assertTrue(any("is needed by addon-new-1.0-1.noarch" in line for line in reasons), reasons)
        self.assertIn("rpm: Failed dependencies:", json.loads(dev.read(REPORT))["errors"])

    def test_identity_missing_is_quiet_until_a_server_asks(self):
        # The test machine's own cpuinfo has neither Serial nor Revision, and no EEPROM data.
        dev = self.device("base")
        r = self.updater(dev, "--check-only")
        self.assertExit(r, 0)
        for text in ("no Serial", "no Revision", "cannot recover default"):
            self.assertNotIn(text, r.stderr)

    # ------------------------------------------------------------------ configuration

    def test_configuration_mistakes(self):
        base = config_text("/srv/repo")

        def replace(old, new):
            self.assertIn(old, base)
            return base.replace(old, new, 1)

        def line_of(text, needle):
            return text[:text.index(needle)].count("\n") + 1

        typo_repo = replace("<repository id=", '<repositroy id="x"/><repository id=')
        file_logger = replace('<logger type="stderr"/>', '<logger type="stderr"/><logger type="file"/>')
        capital_true = replace('<repository id="base">', '<repository id="base" enabled="True">')
        release_typo = replace("<name>qel-release</name>", "<name>qel-relaese</name>")
        cases = [
            ("misspelt element", typo_repo, 0,
             ["WARNING: configuration file '%s' line %d: unknown element 'repositroy' in 'updater', ignored"
              % (CONFIG, line_of(typo_repo, "<repositroy"))]),
            ("logger type", file_logger, 0,
             ["WARNING: configuration file '%s' line %d: 'file' is not a value of 'type' in 'logger' (one of "
              "stderr|syslog)" % (CONFIG, line_of(file_logger, 'type="file"'))]),
            # Only the exact word enables: the repository is disabled, and the run has none.
            ("enabled=True", capital_true, 1,
             ["WARNING: configuration file '%s' line %d: 'True' is not a value of 'enabled' in 'repository' "
              "(one of true|false)" % (CONFIG, line_of(capital_true, 'enabled="True"')),
              "ERROR: no active repository, nothing to do"]),
            ("release package no package has", release_typo, 0,
             ["WARNING: release package 'qel-relaese' of the configuration is neither installed nor in the "
              "repository", "INFO: --- 2 UPDATE(S) ---"]),
        ]
        for name, text, status, records in cases:
            with self.subTest(name):
                dev = self.device("base")
                dev.write(CONFIG, text)
                r = self.updater(dev, "--check-only")
                self.assertExit(r, status)
                self.assertRecordsInOrder(r, records)
                dev.close()

    def test_examples_are_safe_to_copy(self):
        # The example files copied verbatim: read without a warning, logging at INFO.
        examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "examples")
        for device_file in ("updater.conf", "updater-minimal.conf"):
            with self.subTest(device_file):
                dev = self.device("base")
                for name, target in (("defaults.conf", DEFAULTS), (device_file, CONFIG)):
                    with open(os.path.join(examples, name)) as stream:
                        dev.write(target, stream.read())
                r = self.updater(dev, "--check-only", "--log-to-stderr", "--repo-url", "base:/srv/repo")
                self.assertExit(r, 0)
                self.assertRecordsInOrder(r, ["INFO: --- 2 UPDATE(S) ---"])
                # The example product's release package is not one of this test repository's.
                release = "WARNING: release package 'product-release' of the configuration is neither installed nor in"
                for line in self.records(r):
                    if not line.startswith(release):
                        self.assertFalse(line.startswith(("DEBUG:", "TRACE:", "WARNING:")), line)
                dev.close()

    def test_damaged_defaults_file_is_applied_not_at_all(self):
        # The product layout and a second repository are in the defaults file, which breaks
        # off at its end: neither is applied, so the device's own repository stays the only one.
        dev = self.device("base")
        dev.write(DEFAULTS, '<updater><repository id="extra"><location href="/srv/other"/></repository>'
                            "<product><packages><release><package><name>qel-release</name></package>"
                            "</release></packages></product>")
        r = self.updater(dev, "--check-only")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, [
            "WARNING: defaults file '%s' cannot be read whole: none of it is applied" % DEFAULTS,
            "INFO: --- 2 UPDATE(S) ---"])
        self.assertNotIn("only one active repository", r.stderr)

    def test_files_that_are_no_configuration(self):
        # Each is refused in bounded time, with the reason, and nothing of it is applied.
        bomb = ('<?xml version="1.0"?><!DOCTYPE updater [<!ENTITY a "%s">' % ("a" * 64) +
                "".join('<!ENTITY %s "%s">' % (chr(c), ("&%s;" % chr(c - 1)) * 10) for c in range(ord("b"), ord("l")))
                + ']><updater><product><name>&k;</name></product></updater>')
        cases = [
            ("empty", "", None),
            ("binary", b"\x7fELF\x02\x01\x01\x00\xff\xfe", None),
            ("entity bomb", bomb, None),
            ("fifo", "fifo", "not a regular file"),
            ("100 MB", "huge", "larger than 1048576 bytes"),
        ]
        for name, content, reason in cases:
            with self.subTest(name):
                dev = self.device("base")
                dev.remove(CONFIG)
                if content == "fifo":
                    os.mkfifo(dev.path(CONFIG))
                elif content == "huge":
                    with open(dev.path(CONFIG), "wb") as stream:
                        stream.truncate(100 * 1024 * 1024)
                else:
                    dev.write(CONFIG, content)
                started = time.monotonic()
                r = self.updater(dev, timeout=30)
                self.assertLess(time.monotonic() - started, 20)
                self.assertExit(r, 1)
                expected = ["ERROR: failed parsing configuration file '%s'" % CONFIG]
                if reason:
                    expected.insert(0, "ERROR: configuration file '%s': %s" % (CONFIG, reason))
                self.assertRecordsInOrder(r, expected)
                self.assertFalse(dev.exists(REPORT) and dev.exists("/var/lib/updater/status"))
                dev.close()

    # ------------------------------------------------------------------ hook stages and state

    def test_every_update_stage_has_its_post_stage_with_the_result(self):
        cases = [
            ("installed", "base", {}, 0, ["update %s 2" % V, "postupdate %s 2 result=ok rpm=0" % V]),
            ("rpm fails", "rpm-fails", {}, 1, ["update %s 1" % V, "postupdate %s 1 result=failed rpm=1" % V]),
            ("update stage fails", "base", {"exit-update": "3"}, 1,
             ["update %s 2" % V, "postupdate %s 2 result=not-started" % V]),
        ]
        for name, repo, control, status, stages in cases:
            with self.subTest(name):
                dev = self.device(repo)
                dev.write(HOOK_PATH, RESULT_HOOK, mode=0o755)
                for file, text in control.items():
                    dev.write("/etc/hook-control/" + file, text)
                r = self.updater(dev, "--no-reboot")
                self.assertExit(r, status)
                calls = self.hook_calls(dev)
                for stage in stages:
                    self.assertIn(stage, calls)
                # Pairs: each update stage is followed directly by its post stage.
                for i, call in enumerate(calls):
                    if call.startswith("update "):
                        self.assertTrue(calls[i + 1].startswith("postupdate "), calls)
                dev.close()
        with self.subTest("rpm killed"):
            dev = self.device("base")
            dev.write(HOOK_PATH, RESULT_HOOK, mode=0o755)
            dev.write(STANDIN_RPM, "#!/bin/sh\nkill -KILL $$\n", mode=0o755)
            r = self.updater(dev)
            self.assertExit(r, 2)
            self.assertEqual(self.hook_calls(dev)[-1], "postupdate %s 2 result=interrupted" % V)

    def test_full_state_directory_is_found_before_the_download(self):
        dev = self.device("base", http=True)
        dev.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=755", "tmpfs", "/var/lib/updater"], check=True)
        dev.run("cat /dev/zero > /var/lib/updater/filler 2>/dev/null; true")
        r = self.updater(dev)
        self.assertExit(r, 1)
        self.assertRecordsInOrder(r, [
            "INFO: pass 1: all but add-ons",
            re.search(r"ERROR: not enough space in '/var/lib/updater' for the status files: 8192 bytes needed, "
                      r"\d+ available", r.stderr).group(0),
            "ERROR: failed updating, will try updating updater only"])
        # No download hook, no package request.
        self.assertEqual(self.hook_calls(dev), ["init " + V])
        self.assertEqual([p for p in requests_seen(self.request_log) if p.endswith(".rpm")], [])

    def test_a_test_run_downloads_each_package_once(self):
        dev = self.device("full", http=True)
        r = self.updater(dev, "--test")
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: pass 1: all but add-ons", "INFO: packages tested OK",
                                      "INFO: pass 2: add-ons", "INFO: packages tested OK"])
        packages = [p for p in requests_seen(self.request_log) if p.endswith(".rpm")]
        self.assertEqual(sorted(packages), sorted(set(packages)))
        self.assertEqual(len(packages), 5)


if __name__ == "__main__":
    unittest.main()
