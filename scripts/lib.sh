# Helpers shared by the scripts in this folder; sourced, never run.

note() { echo "${0##*/}: $*" >&2; }

# Runs a command as root: directly when we are root, otherwise through sudo.
as_root() {
    if [ "$(id -u)" = 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# configure_and_build DIR [CMAKE_OPTION...] [-- TARGET...]
# Configures DIR with Ninja the first time only (later builds re-run CMake by themselves when
# a CMakeLists.txt changes), then builds the given targets or everything.
configure_and_build() {
    local dir=$1
    shift
    local options=() targets=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    targets=("$@")
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S . -B "$dir" -G Ninja "${options[@]}" > /dev/null
    fi
    local build=(cmake --build "$dir")
    [ ${#targets[@]} -eq 0 ] || build+=(--target "${targets[@]}")
    # An up-to-date build prints only the glob check and "no work to do": keep it quiet.
    "${build[@]}" 2>&1 | { grep -v -E '^(ninja: no work to do\.|\[0/[0-9]+\] Re-checking globbed directories\.\.\.)$' || true; }
    return "${PIPESTATUS[0]}"
}
