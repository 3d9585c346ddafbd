"""A short kill campaign (killcampaign.py; scripts/killtest runs the long one): a few dozen
kills spread over every stage of real updates, each followed by the device's next boot,
and one kill placed exactly between the creation and the rename of a temporary status file."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import killcampaign  # noqa: E402
from device import Device  # noqa: E402

KILLS = 40
SEED = 1812


class ShortCampaign(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.campaign = killcampaign.Campaign(KILLS, workers=2, seed=SEED)
        try:
            cls.campaign.run()
        finally:
            sys.stderr.write(cls.campaign.report())

    @classmethod
    def tearDownClass(cls):
        cls.campaign.cleanup()

    def test_every_stage_was_killed_in_the_middle(self):
        self.assertGreaterEqual(self.campaign.kills, KILLS)
        for stage, row in self.campaign.per_stage.items():
            with self.subTest(stage=stage):
                self.assertGreater(row["in stage"], 0, self.campaign.report())

    def test_every_check_held_after_every_kill(self):
        self.assertEqual(self.campaign.failures, [])
        # the kills in rpm really ended in the corrupted state, and the others completed
        self.assertGreater(self.campaign.outcomes["corrupted (killed while rpm installed)"], 0)
        self.assertGreater(self.campaign.outcomes["completed"], 0)


class KilledWhileTheStatusIsReplaced(unittest.TestCase):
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
