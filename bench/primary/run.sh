#!/bin/sh
# Benchmark of the primary list reader against the floor of libxml2's streaming reader
# (xmllint --stream) and libsolv's reader (rpmmd2solv), on synthetic lists of 1,000, 10,000
# and 60,000 packages.
#   bench/primary/run.sh [BUILD_DIR] [COUNTS...]
# BUILD_DIR (default build) must hold the built libraries (target updater_repo).
# Needs xmllint (libxml2-utils), rpmmd2solv (libsolv-tools) and GNU time. Each figure is the
# best of RUNS (default 3) runs; memory is the peak resident set of that run.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
[ $# -gt 0 ] && shift
counts=${*:-1000 10000 60000}
work=$(mktemp -d /tmp/primary-bench.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target updater_repo >/dev/null
libs=""
for folder in repo net rpmdb package config pgp support; do
    libs="$libs $build/$folder/libupdater_$folder.a"
done
libs="$libs $build/driver/libupdater_signals.a"
g++ -std=c++20 -O2 -I"$src" -I"$build/generated" $(pkg-config --cflags libxml-2.0 neon) \
    -o "$work/primary_bench" "$here/primary_bench.cpp" \
    -Wl,--start-group $libs -Wl,--end-group \
    $(pkg-config --libs libxml-2.0 neon rpm popt zlib libcrypto) -lpthread

runs=${RUNS:-3}
measure() {  # prints "cpu_seconds maxrss_kb wall_seconds" of the command: the best of $runs runs
    best=""
    i=0
    while [ $i -lt "$runs" ]; do
        /usr/bin/time -f "%U %S %M %e" -o "$work/raw" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
        awk '{printf "%.2f %s %s\n", $1 + $2, $3, $4}' "$work/raw" >"$work/time"
        if [ -z "$best" ] || [ "$(awk -v a="$(cut -d' ' -f1 "$work/time")" -v b="$(echo "$best" | cut -d' ' -f1)" 'BEGIN{print (a<b)}')" = 1 ]; then
            best=$(cat "$work/time")
        fi
        i=$((i + 1))
    done
    echo "$best"
}

# Times are user + system CPU seconds (steadier than wall time on a shared machine), MB the peak
# resident set. For the updater: the CPU time of parsePrimary alone, then that of the whole
# process (start-up, rpm configuration, freeing the list at the end).
printf '%-9s %-32s %-20s %-20s %s\n' packages "updater (parse s, process s, MB)" "xmllint --stream" "rpmmd2solv" \
    "ratios: parse time to xmllint, memory to rpmmd2solv"
for n in $counts; do
    python3 "$here/genprimary.py" "$work/primary-$n.xml.gz" "$n"
    gzip -dc "$work/primary-$n.xml.gz" >"$work/primary-$n.xml"
    parse=""
    i=0
    while [ $i -lt "$runs" ]; do
        t=$("$work/primary_bench" "$work/primary-$n.xml.gz" | sed 's/.*cpu=\([^ ]*\).*/\1/')
        if [ -z "$parse" ] || [ "$(awk -v a="$t" -v b="$parse" 'BEGIN{print (a<b)}')" = 1 ]; then parse=$t; fi
        i=$((i + 1))
    done
    set -- $(measure "$work/primary_bench" "$work/primary-$n.xml.gz")
    cpu=$1 mem=$2
    set -- $(measure xmllint --stream --noout "$work/primary-$n.xml.gz")
    xw=$1 xm=$2
    set -- $(measure sh -c "rpmmd2solv <'$work/primary-$n.xml'")
    sw=$1 sm=$2
    printf '%-9s %-32s %-20s %-20s %s\n' "$n" "$parse $cpu $((mem / 1024))" "$xw $((xm / 1024))" \
        "$sw $((sm / 1024))" "$(awk -v a="$parse" -v b="$xw" -v c="$mem" -v d="$sm" 'BEGIN{printf "%.2f %.2f", a / b, c / d}')"
done
