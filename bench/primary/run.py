#!/usr/bin/env python3
"""Benchmark of the primary list reader beside the floor of libxml2's streaming reader
(`xmllint --stream --noout`) and libsolv's reader (`rpmmd2solv`), on deterministic synthetic
lists of 1,000, 10,000 and 60,000 packages: the primary lists of bench/gen's repositories, the
same bytes that bench/run's parse and check-only cases read.

    bench/primary/run.py [--build BUILD_DIR] [--runs N] [COUNT...]

BUILD_DIR (default build) must be a build tree configured with -DUPDATER_BUILD_BENCH=ON; the
driver (target primary_parse) is built there first. Needs xmllint (libxml2-utils) and
rpmmd2solv (libsolv-tools).

Each figure is the best of N runs (default 5): CPU seconds (user + system, steadier than wall
time on a shared machine) and the peak resident set of that process. For the updater, the
CPU time of parsePrimary alone is given beside that of its whole process (start-up, rpm
configuration, freeing the list). rpmmd2solv reads the uncompressed list from its standard
input (it cannot read gzip there); the other two read the gzip file as fetched.
Targets: parsePrimary no more than twice the time of xmllint, peak memory no more than twice
that of rpmmd2solv.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
GENERATOR = os.path.join(SOURCE, "bench", "gen", "rpmmd.py")


def build_driver(build):
    """The path of the parse driver, built first in the build tree."""
    built = subprocess.run(["cmake", "--build", build, "--target", "primary_parse"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    if built.returncode != 0:
        sys.exit("%s\ncannot build primary_parse in %s (configured with -DUPDATER_BUILD_BENCH=ON?)" % (
            built.stdout.rstrip(), build))
    return os.path.join(build, "bench", "primary", "primary_parse")


def best(argv, runs, stdin=None):
    """(cpu seconds, peak KB, standard output) of the fastest of runs runs. The command runs
    under GNU time, which reports its peak memory (a child forked by this large interpreter
    would count the interpreter's pages too); the CPU time comes from wait4 on GNU time, which
    includes the command it waited for, at microsecond resolution."""
    results = []
    for _ in range(runs):
        with open(stdin or os.devnull, "rb") as source, tempfile.TemporaryFile() as out, \
                tempfile.NamedTemporaryFile("r") as report:
            process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, stdin=source,
                                       stdout=out, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            peak = report.read().split()[-1]
            out.seek(0)
            text = out.read().decode(errors="replace") if argv[0] != "rpmmd2solv" else ""
        if process.returncode != 0:
            sys.exit("%s failed with status %d" % (argv[0], process.returncode))
        results.append((usage.ru_utime + usage.ru_stime, int(peak), text))
    return min(results, key=lambda r: r[0])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", "--build-dir", dest="build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("counts", nargs="*", type=int, default=[1000, 10000, 60000])
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="primary-bench.")
    try:
        binary = build_driver(os.path.abspath(args.build))
        print("%-8s %-34s %-18s %-18s %s" % ("packages", "updater: parse s, process s, MB", "xmllint s, MB",
                                            "rpmmd2solv s, MB", "ratios: time/xmllint, memory/rpmmd2solv"))
        for n in args.counts:
            gz = os.path.join(work, "primary-%d.xml.gz" % n)
            plain = os.path.join(work, "primary-%d.xml" % n)
            subprocess.run([sys.executable, GENERATOR, "primary", gz, "--packages", str(n)], check=True,
                           stdout=subprocess.DEVNULL)
            with open(plain, "wb") as out:
                subprocess.run(["gzip", "-dc", gz], stdout=out, check=True)
            parses = []
            for _ in range(args.runs):
                out = best([binary, gz], 1)[2]
                parses.append(float(re.search(r"cpu=([0-9.]+)", out).group(1)))
            parse = min(parses)
            cpu, mem, _ = best([binary, gz], args.runs)
            xcpu, xmem, _ = best(["xmllint", "--stream", "--noout", gz], args.runs)
            scpu, smem, _ = best(["rpmmd2solv"], args.runs, stdin=plain)
            print("%-8d %-34s %-18s %-18s %.2f %.2f" % (
                n, "%.3f %.3f %.1f" % (parse, cpu, mem / 1024), "%.3f %.1f" % (xcpu, xmem / 1024),
                "%.3f %.1f" % (scpu, smem / 1024), parse / xcpu, mem / smem))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
