"""Live download progress, end to end: with standard error on a pseudo-terminal a slow
package download shows one progress line, redrawn in place and erased before every record;
none of it reaches the last-run log or a --log-to file, and nothing of it appears when
standard error is not a terminal."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_faults import ALPHA, FaultCase  # noqa: E402

LASTLOG = "/var/log/updater/lastlog"
LOG_TO = "/var/log/updater-debug.log"
TERMINAL_OUT = "/tmp/terminal-output"

# Runs a command with its standard streams on a new pseudo-terminal, keeps everything the
# terminal received in a file and exits as the command did; the run time goes to FILE.time.
UNDER_PTY = r"""
import os, pty, sys, time
started = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
data = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        break
    if not chunk:
        break
    data += chunk
_, status = os.waitpid(pid, 0)
with open(sys.argv[1], "wb") as out:
    out.write(data)
with open(sys.argv[1] + ".time", "w") as out:
    out.write(str(time.monotonic() - started))
sys.exit(os.waitstatus_to_exitcode(status))
"""

DRAW = re.compile(rb"\r([^\r\n\x1b]+)\x1b\[K")


def screen_lines(data):
    """The lines a terminal keeps from the output: "\r" returns to the start of the line,
    ESC [ K clears to its end, "\n" (after "\r", as the terminal sends it) ends the line."""
    lines, line, column = [], [], 0
    i = 0
    while i < len(data):
        if data.startswith(b"\x1b[K", i):
            del line[column:]
            i += 3
            continue
        byte = data[i:i + 1]
        if byte == b"\r":
            column = 0
        elif byte == b"\n":
            lines.append(b"".join(line).decode(errors="replace"))
            line, column = [], 0
        else:
            if column < len(line):
                line[column] = byte
            else:
                line.append(byte)
            column += 1
        i += 1
    if line:
        lines.append(b"".join(line).decode(errors="replace"))
    return lines


class Progress(FaultCase):
    # The first request of one package trickles in for about two seconds (and then fails
    # its checksum); the retry gets the real file.
    SLOW = {"faults": {"/" + ALPHA: {"mode": "trickle", "size": 40, "interval": 0.05, "times": 1}}}

    def test_progress_line_on_a_terminal_only(self):
        dev = self.fault_device(self.SLOW)
        r = dev.run([sys.executable, "-c", UNDER_PTY, TERMINAL_OUT, "updater", "--max-wait-time=-1",
                     "--no-reboot", "--log-to", LOG_TO], timeout=120)
        self.assertExit(r, 0)
        data = dev.read(TERMINAL_OUT, binary=True)
        draws = [m.group(1).decode() for m in DRAW.finditer(data)]
        # one download: its name; several at once: how many, and how many of the pass are done
        whole = re.compile(r"\d+ downloads \(\d+/2\)  ")
        progress = [d for d in draws if d.startswith(ALPHA + "  ") or whole.match(d)]
        self.assertTrue(progress, data)
        # name, percent, bytes of the announced total, rate, time left
        self.assertRegex(progress[-1], r"^(%s|\d+ downloads \(\d+/2\)) +\d+%%  \d+ B of \d+ B  [\d.]+ (B|KiB)/s  "
                         r"\d+:\d\d left$" % re.escape(ALPHA))
        # at most ten redraws a second
        seconds = float(dev.read(TERMINAL_OUT + ".time"))
        self.assertLessEqual(len(progress), seconds * 10 + 1, progress)

        # What stays on the screen is the records, whole, each on its own line: the line was
        # erased before each of them and after the download.
        lines = screen_lines(data)
        self.assertIn("WARNING: invalid checksum on '/var/cache/updater/base/packages/%s'; "
                      "retrying with bypass of http caches" % ALPHA, lines)
        self.assertIn("INFO: packages installed OK", lines)
        self.assertFalse([l for l in lines if "%" in l and " left" in l], lines)
        for line in lines:
            self.assertRegex(line, r"^(TRACE|DEBUG|INFO|WARNING|ERROR|FATAL): ", lines)

        # Nothing of it in the log files.
        for path in (LASTLOG, LOG_TO):
            text = dev.read(path)
            self.assertIn("INFO: packages installed OK", text)
            self.assertNotIn("\r", text, path)
            self.assertNotIn("\x1b", text, path)
            self.assertNotIn(" left", text, path)
        self.assertEqual(self.installed(dev), self.expect_installed(alpha="2.0", beta="2.0"))

    def test_no_progress_without_a_terminal(self):
        dev = self.fault_device(self.SLOW)
        r = dev.run(["updater", "--max-wait-time=-1", "--no-reboot"], timeout=120)
        self.assertExit(r, 0)
        self.assertNotIn("\r", r.stderr)
        self.assertNotIn("\x1b", r.stderr)
        self.assertIn("INFO: packages installed OK", self.records(r))


if __name__ == "__main__":
    unittest.main()
