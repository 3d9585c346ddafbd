"""The fleet benchmark's short form: 20 devices on one bridge update from one origin through
one cache and push their reports (bench/fleet/fleet.py; bench/fleet/run is the long form).

What must hold for any fleet size: every device's report arrives, once per run, with the
outcome its run had; the index is the only thing every device fetches from the origin,
the packages come from the cache; the run after the update is refused while the reboot is
due, fetches nothing, and leaves the report of the update in place on every device; the
check after the reboot costs the index and its signature, nothing more; a revision rolled
out over a ramp reaches the devices whose place in it has come, and the others defer it."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "bench", "fleet"))
from device import Device  # noqa: E402

DEVICES = 20
WAIT = 5


def installed(program):
    return shutil.which(program) or os.path.exists("/usr/sbin/" + program)


@unittest.skipUnless(installed("squid") and installed("nginx"), "squid or nginx is not installed")
class ShortFleet(unittest.TestCase):
    # Many devices at once from one binary: nothing a sanitizer run adds to what the other
    # tests give it, at twenty times their cost.
    SANITIZER_RUN = False
    CTEST_PROCESSORS = 2

    def setUp(self):
        if not Device.supported() or os.geteuid() != 0:
            self.skipTest("no device sandbox with network namespaces on this machine")
        import fleet
        self.fleet_module = fleet
        self.work = tempfile.mkdtemp(prefix="updater-fleet-test.")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.fx = fleet.fleet_fixtures(os.path.join(self.work, "fixtures"))

    def last_reports(self, fl):
        reports = []
        for dev in fl.devices:
            with open(dev.path("/var/lib/updater/last-run.json")) as stream:
                last = json.load(stream)
            reports.append((last["outcome"], last["product"]["release"], last["product"]["releaseBefore"]))
        return reports

    def test_a_fleet_updates_through_one_cache_and_every_report_arrives(self):
        fleet = self.fleet_module
        with fleet.Fleet(DEVICES, os.path.join(self.work, "fleet"), self.fx, log=lambda text: None) as fl:
            results = {}
            for name, revision, outcome in (("unchanged", 1, "none"), ("update", 2, "updated"),
                                            ("after", 2, "refused"), ("rebooted", 2, "none"),
                                            ("rollout", 3, None)):
                if name == "rebooted":
                    # Refused while the reboot was due: the update's report stayed in place.
                    self.assertEqual(self.last_reports(fl), [("updated", "2.0-1", "1.0-1")] * DEVICES)
                    fl.reboot()
                if name == "rollout":
                    # Published half of a one-hour ramp ago: about half the fleet is due.
                    fl.publish_rollout(int(time.time()) - 1800, 1)
                result = fl.analyse(fl.phase(name, WAIT, revision))
                results[name] = result
                with self.subTest(phase=name):
                    shown = json.dumps({k: v for k, v in result.items() if k not in ("delays", "arrivalTimes",
                                                                                     "reportTimes")})[:3000]
                    # one report from every device, with the outcome of its run
                    self.assertEqual(result["reports"], DEVICES, shown)
                    self.assertEqual(sorted(result["reportsPerDevice"].values()), [1] * DEVICES, shown)
                    if outcome is not None:
                        self.assertEqual(result["outcomes"], {outcome: DEVICES}, shown)
                    self.assertEqual(result["exitStatuses"], {1 if outcome == "refused" else 0: DEVICES}, shown)
            unchanged, update, after, daily = (results[name] for name in ("unchanged", "update", "after", "rebooted"))
            # The index and its signature go past the caches: twice per device and run.
            for result in (unchanged, update, daily):
                self.assertEqual(result["originByKind"].get("index"), 2 * DEVICES, result["originByKind"])
                self.assertEqual(result["arrivals"], DEVICES)
                self.assertTrue(all(-0.5 < d < WAIT + 5 for d in result["delays"]), result["delays"])
            self.assertNotIn("package", unchanged["originByKind"])
            # The packages come from the cache: every package leaves the origin at least once,
            # and in all at most half of what the devices receive (a device that asks while
            # the first copy is still on its way in may be sent to the origin too; with
            # packages fetched past the cache the origin would send it all).
            self.assertGreaterEqual(update["originByKind"].get("package", 0), 20)
            self.assertLess(update["originBytesByKind"]["package"], 0.5 * update["cacheBytes"], update)
            self.assertGreater(update["hitRatio"], 0.4, update)
            # Refused while the reboot is due: nothing fetched.
            self.assertEqual((after["originRequests"], after["cacheRequests"]), (0, 0))
            # The daily check after the reboot: the index and its signature, nothing else.
            self.assertEqual((daily["originRequests"], daily["cacheRequests"]), (2 * DEVICES, 2 * DEVICES))
            # The rollout: the devices past their place in the ramp updated, the others
            # deferred it (both sides hold 3 to 17 of 20 but for one time in 2,500).
            rollout = results["rollout"]
            self.assertEqual(sorted(rollout["outcomes"]), ["deferred", "updated"], rollout["outcomes"])
            self.assertEqual(rollout["outcomes"]["deferred"] + rollout["outcomes"]["updated"], DEVICES)
            self.assertTrue(3 <= rollout["outcomes"]["updated"] <= 17, rollout["outcomes"])
            self.assertEqual(sorted(set(self.last_reports(fl))), [("deferred", "2.0-1", None),
                                                                   ("updated", "3.0-1", "2.0-1")])
            for dev in fl.devices:
                self.assertEqual(len([n for n in dev.listdir("/var/lib/updater/history") if n.startswith("run-")]),
                                 5)

if __name__ == "__main__":
    unittest.main()
