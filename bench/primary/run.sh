#!/bin/sh
# Benchmark of the primary list reader against the floor of libxml2's streaming reader
# (xmllint --stream) and libsolv's reader (rpmmd2solv), on synthetic lists of 1,000, 10,000
# and 60,000 packages.
#   bench/primary/run.sh [BUILD_DIR] [COUNTS...]
# BUILD_DIR (default build) must hold the built libraries (target updater_repo).
# Needs xmllint (libxml2-utils), rpmmd2solv (libsolv-tools) and GNU time.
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

measure() {  # prints "seconds maxrss_kb" of the command
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    cat "$work/time"
}

printf '%-9s %-28s %-22s %-22s\n' packages "updater (s, MB, entries)" "xmllint --stream (s, MB)" "rpmmd2solv (s, MB)"
for n in $counts; do
    python3 "$here/genprimary.py" "$work/primary-$n.xml.gz" "$n"
    gzip -dc "$work/primary-$n.xml.gz" >"$work/primary-$n.xml"
    ours=$("$work/primary_bench" "$work/primary-$n.xml.gz")
    secs=$(echo "$ours" | sed 's/.*seconds=\([^ ]*\).*/\1/')
    rss=$(echo "$ours" | sed 's/.*maxrss_kb=\([^ ]*\).*/\1/')
    entries=$(echo "$ours" | sed 's/.*entries=\([^ ]*\).*/\1/')
    set -- $(measure "$work/primary_bench" "$work/primary-$n.xml.gz")
    wall=$1 mem=$2
    set -- $(measure xmllint --stream --noout "$work/primary-$n.xml.gz")
    xw=$1 xm=$2
    set -- $(measure sh -c "rpmmd2solv <'$work/primary-$n.xml'")
    sw=$1 sm=$2
    printf '%-9s %-28s %-22s %-22s\n' "$n" "$wall ($secs) $((mem / 1024)) $entries" "$xw $((xm / 1024))" \
        "$sw $((sm / 1024))"
done
