"""A short kill campaign (killcampaign.py; scripts/killtest runs the long one): a few dozen
kills spread over every stage of real updates, each followed by the device's next boot,
with recovery off and on, and kills placed exactly: inside rpm, and between the creation and the rename of a temporary
status file."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import killcampaign  # noqa: E402
from device import Device  # noqa: E402

KILLS = 40
SEED = 1812


class ShortCampaign(unittest.TestCase):
    # One test entry: both cases judge the one campaign setUpClass runs, which keeps
    # two workers busy.
    SHARED_SET_UP = True
    CTEST_PROCESSORS = 2
    # The kill points come from a library preloaded into the updater, which the
    # sanitizers' run-time library refuses to follow, and the campaign places its kills by
    # the measured length of each stage.
    SANITIZER_RUN = False
    RECOVERY = False
    POWER_CUT = False
    KILLS = KILLS

    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.campaign = killcampaign.Campaign(cls.KILLS, workers=2, seed=SEED, recovery=cls.RECOVERY,
                                             power_cut=cls.POWER_CUT)
        try:
            cls.campaign.run()
        finally:
            sys.stderr.write(cls.campaign.report())

    @classmethod
    def tearDownClass(cls):
        cls.campaign.cleanup()

    def test_every_stage_was_killed_mostly_in_the_middle(self):
        self.assertGreaterEqual(self.campaign.kills, self.KILLS)
        for stage, row in self.campaign.per_stage.items():
            with self.subTest(stage=stage):
                self.assertGreater(row["kills"], 0, self.campaign.report())
        # a kill timed past its stage still counts, but most land inside
        inside = sum(row["in stage"] for row in self.campaign.per_stage.values())
        self.assertGreaterEqual(inside, 0.75 * self.campaign.kills, self.campaign.report())

    def test_every_check_held_after_every_kill(self):
        self.assertEqual(self.campaign.failures, [])
        self.assertGreater(self.campaign.outcomes["completed"], 0)
        if self.RECOVERY:
            # every device completes its update: none is left corrupted
            self.assertEqual(sum(n for outcome, n in self.campaign.outcomes.items() if outcome != "completed"), 0,
                             self.campaign.report())


class ShortCampaignWithRecovery(ShortCampaign):
    """The same with recovery on: kills inside rpm and inside the recovery are finished by
    the next start. Fewer kills, since the stages of the recovery are reached only after an
    interrupted installation."""

    RECOVERY = True
    KILLS = 30


class ShortPowerCuts(ShortCampaign):
    """Real power cuts (scripts/powercut runs the long form): what was never flushed is lost,
    and every device, recovering, completes its update."""

    RECOVERY = True
    POWER_CUT = True
    KILLS = 24


class PlacedKills(unittest.TestCase):
    """Kills placed on one moment each: inside rpm, and while a status file is replaced."""

    # One test entry: the cases share the campaign's prepared fixtures.
    SHARED_SET_UP = True
    # Kills through the preloaded library, as above.
    SANITIZER_RUN = False

    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.campaign = killcampaign.Campaign(0, seed=SEED)
        cls.campaign.prepare()
        cls.worker = killcampaign.Worker(cls.campaign, 0)

    @classmethod
    def tearDownClass(cls):
        cls.worker.close()
        cls.campaign.cleanup()

    def test_a_kill_inside_rpm_leaves_the_device_corrupted_for_good(self):
        worker = self.worker
        worker.reset()
        # cut off the moment the installing rpm of the first pass starts
        run = worker.run(stage="install pass", occurrence=1, delay=0.0)
        self.assertTrue(run.killed)
        self.assertTrue(run.rpm_installing)
        self.assertEqual(worker.status(), "UPDATING\n")
        # the next start and every later one refuse, and nothing untrusted was installed
        self.campaign._check_corrupted(worker, "killed inside rpm")

    def test_the_next_run_leaves_no_temporary_status_file(self):
        worker = self.worker
        worker.reset()
        # killed while the temporary file of the second status write exists, before its rename
        run = worker.run(stage="status writes", occurrence=2, delay=killcampaign.HOLD_MS / 2000.0)
        self.assertTrue(run.killed)
        # the old status stands, and the temporary file of the write in flight is left behind
        self.assertIn(worker.status().strip(), killcampaign.STATUS_NAMES)
        self.assertTrue([name for name in worker.dev.listdir("/var/lib/updater") if name.startswith("status.")])
        r = worker.run()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(worker.installed(), self.campaign.expected_final)
        self.assertEqual(worker.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
