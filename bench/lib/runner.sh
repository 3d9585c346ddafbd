# shellcheck shell=sh
# Helpers of the runners bench/*/run (POSIX sh); sourced, never run.

# bench_driver BUILD_DIR TARGET FOLDER: builds the benchmark driver TARGET in the build tree
# and prints its path, BUILD_DIR/bench/FOLDER/TARGET. A tree configured without
# -DUPDATER_BUILD_BENCH=ON has no such target: cmake's output goes to standard error then,
# with a word on why, and the status is non-zero.
bench_driver() {
    if ! built=$(cmake --build "$1" --target "$2" 2>&1); then
        echo "$built" >&2
        echo "cannot build $2 in $1 (configured with -DUPDATER_BUILD_BENCH=ON?)" >&2
        return 1
    fi
    echo "$1/bench/$3/$2"
}

# The value of KEY in a line of KEY=VALUE pairs: field LINE KEY
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# The median of the numbers on standard input (separated by spaces or lines).
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR + 1) / 2)]}'; }
