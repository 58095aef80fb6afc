#!/usr/bin/env bash
# Fails when a test program that can start a thread has a test without the
# label `threads`, which the ThreadSanitizer stage selects by:
#   scripts/checklabels.sh [BUILD_DIR]      (default: build)
# A program counts as threaded when its binary links the thread class, the
# audio output, the device layer (whose transports serve and read on threads)
# or libusb (whose event thread runs for the process's life). The tests looked
# at are CTest's own list of those without the label, so what is checked is
# what `ctest -L threads` leaves out.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
threaded='gui::Thread::|audio::detail::Output::|device::openDevice\(|libusb_'

listing=$(ctest --test-dir "$build" -N -V -LE threads) || {
    echo "labels: ctest cannot list the tests of $build" >&2
    exit 1
}
# "N: Test command: PROGRAM args" precedes "  Test  #N: NAME" of the same test.
pairs=$(printf '%s\n' "$listing" | awk '
    / Test command: / { program = $4; gsub(/"/, "", program) }
    /^ *Test +#[0-9]+: / { sub(/^ *Test +#[0-9]+: /, ""); print program "\t" $0 }')

declare -A isThreaded
bad=()
while IFS=$'\t' read -r program name; do
    [ -n "$program" ] || continue
    if [ -z "${isThreaded[$program]+set}" ]; then
        # Scripts and cmake -P runs are no program of ours to look into.
        # grep -c reads to the end: with -q, nm could die of SIGPIPE and fail the pipe.
        if nm -C "$program" 2>/dev/null | grep -Ec "$threaded" >/dev/null; then
            isThreaded[$program]=1
        else
            isThreaded[$program]=0
        fi
    fi
    [ "${isThreaded[$program]}" = 1 ] && bad+=("$name ($(basename "$program"))")
done <<<"$pairs"

labelled=$(ctest --test-dir "$build" -N -L threads | sed -n 's/^Total Tests: //p')
if [ ${#bad[@]} -gt 0 ]; then
    echo "labels: ${#bad[@]} test(s) of programs that start threads lack the label 'threads'" \
        "(register them with expbord_add_tests(... LABELS threads)):"
    printf '  %s\n' "${bad[@]}"
    exit 1
fi
echo "labels: no threaded program has a test without 'threads' (${labelled:-0} tests carry it)"
