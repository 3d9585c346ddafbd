"""Assertions on the log records a run of the updater wrote to standard error."""
import re


class RecordAssertions:
    """Mixed into unittest.TestCase classes whose cases look at an updater run's records."""

    @staticmethod
    def records(result):
        return result.stderr.splitlines()

    def assertRecordsInOrder(self, result, expected):
        """Every expected record appears, in this order (others may come between)."""
        lines = self.records(result)
        position = 0
        for record in expected:
            try:
                position = lines.index(record, position) + 1
            except ValueError:
                self.fail("record %r missing (in order) from:\n%s" % (record, result.stderr))

    def assertRecordsMatch(self, result, expected):
        """Every expected record (text or compiled pattern) appears, in this order."""
        lines = self.records(result)
        position = 0
        for record in expected:
            for index in range(position, len(lines)):
                if (record.fullmatch(lines[index]) if isinstance(record, re.Pattern) else record == lines[index]):
                    position = index + 1
                    break
            else:
                self.fail("record %r missing (in order) from:\n%s" % (
                    record.pattern if isinstance(record, re.Pattern) else record, result.stderr))
