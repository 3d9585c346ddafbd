#!/usr/bin/env python3
"""measure.py OUT_JSON [--pss] -- COMMAND [ARG...]

Runs COMMAND with the caller's standard streams and writes its wall time, CPU time
(user and system, of the command and every child it waited for), peak resident
memory (the largest process of its tree that was waited for) and exit status as JSON
to OUT_JSON. Exits with the command's status.

--pss also samples the proportional set size of the command's whole process tree
every few milliseconds (/proc/PID/smaps_rollup) and writes its peak, "pss_kb". Reading
a process's page tables slows it, so a timed run goes without it.
"""
import json
import os
import sys
import time


def tree(pid):
    """The process and its descendants, as far as /proc still shows them."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def pss_kb(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def main():
    out = sys.argv[1]
    sample_pss = "--pss" in sys.argv[2:sys.argv.index("--")]
    argv = sys.argv[sys.argv.index("--") + 1:]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    peak_pss = 0
    if sample_pss:
        while True:
            done, status, usage = os.wait4(pid, os.WNOHANG)
            if done:
                break
            peak_pss = max(peak_pss, pss_kb(tree(pid)))
            time.sleep(0.002)
    else:
        _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    result = {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "maxrss_kb": usage.ru_maxrss, "rc": code}
    if sample_pss:
        result["pss_kb"] = peak_pss
    with open(out, "w") as f:
        json.dump(result, f)
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
