#!/usr/bin/env python3
"""measure.py OUT_JSON -- COMMAND [ARG...]

Runs COMMAND with the caller's standard streams and writes its wall time, peak
resident memory (the largest process of its tree that was waited for) and exit
status as JSON to OUT_JSON. Exits with the command's status.
"""
import json
import os
import sys
import time


def main():
    out = sys.argv[1]
    argv = sys.argv[sys.argv.index("--") + 1:]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    with open(out, "w") as f:
        json.dump({"wall": wall, "maxrss_kb": usage.ru_maxrss, "rc": code}, f)
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
