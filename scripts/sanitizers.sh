#!/usr/bin/env bash
# The test suite under the sanitizers, each kind in a build folder of its own:
#   scripts/sanitizers.sh asan [build|test]
#                                AddressSanitizer + UndefinedBehaviorSanitizer (with
#                                LeakSanitizer): the whole suite, in build-asan
#   scripts/sanitizers.sh tsan [build|test]
#                                ThreadSanitizer: the tests labelled threads (those
#                                that start a thread in the test's own process: key
#                                reader, audio output, device layer and USB transport,
#                                board window, the thread class), in build-tsan
# Both configure, build and test through the CMake presets of the same names;
# "build" stops after the build, "test" runs the tests of a tree built so (./test
# builds the next stage's tree while the tests before it run).
# Every sanitizer report, also of the programs that tests start (the virtual
# board, the player), goes to a file in <build>/sanitizer-logs/; any such file
# fails the run. The suppressions in scripts/sanitizers/ name system libraries
# only: a finding in the project's own code always fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
supp="$root/scripts/sanitizers"
kind=${1:-}
phase=${2:-all}


case "$kind" in
asan | tsan)
    build="$root/build-$kind"
    ;;
*)
    echo "usage: scripts/sanitizers.sh asan|tsan [build|test]" >&2
    exit 2
    ;;
esac
case "$phase" in
all | build | test) ;;
*)
    echo "usage: scripts/sanitizers.sh asan|tsan [build|test]" >&2
    exit 2
    ;;
esac

logs="$build/sanitizer-logs"
# The build's reports count too (test discovery runs the test programs): the
# folder is emptied before the build, not before the tests.
if [ "$phase" != test ]; then
    rm -rf "$logs"
fi
mkdir -p "$logs"
# Set for the build too: test discovery runs the instrumented test programs.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0:log_path=$logs/asan:log_exe_name=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:log_path=$logs/ubsan:log_exe_name=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:history_size=4:log_path=$logs/tsan:log_exe_name=1"
export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy

cd "$root"
if [ "$phase" != test ]; then
    if [ ! -f "$build/build.ninja" ]; then
        cmake --preset "$kind" >/dev/null || exit 1
    fi
    cmake --build "$build" || exit 1
    [ "$phase" = build ] && exit 0
fi

status=0
rm -f "$build/Testing/Temporary/LastTestsFailed.log"
ctest --preset "$kind" || status=1

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
    for f in $reports; do
        echo "=== $f"
        cat "$f"
    done
    echo "Sanitizer ($kind): $(echo "$reports" | wc -l) report(s) above." >&2
    status=1
fi
exit $status
