#!/usr/bin/env bash
# What failed in a build folder's last test run, short enough to read at the
# end of a long log: each failed test with the last lines of its output, and
# the summary line of each sanitizer report.
#   scripts/failures.sh BUILD_DIR
# Meant for a folder whose LastTestsFailed.log was removed before the run, as
# ./test does: CTest leaves an old one in place when every test passes.
set -uo pipefail
build=${1:?usage: scripts/failures.sh BUILD_DIR}
failed="$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/Temporary/LastTest.log"
max_tests=6
tail_lines=20

if [ -s "$failed" ]; then
    count=$(wc -l <"$failed")
    echo "--- $(basename "$build"): $count test(s) failed"
    n=0
    while IFS= read -r line; do
        name=${line#*:}
        name=${name%%  #*}
        n=$((n + 1))
        if [ $n -gt $max_tests ]; then
            echo "    (and $((count - max_tests)) more: $failed)"
            break
        fi
        echo "  * $name"
        [ -f "$log" ] || continue
        # A test's output runs from its "Test: NAME" header's "Output:" line
        # to "<end of output>". The last run counts (ctest --repeat logs each).
        awk -v name="$name" '
            /^ *[0-9]+\/[0-9]+ Test: / {
                rest = substr($0, index($0, " Test: ") + 7)
                if (rest == name || index(rest, name "  #") == 1) { found = 1; ended = 0; took = "" }
            }
            found && $0 == "Output:" { inside = 1; found = 0; n = 0; next }
            inside && $0 == "<end of output>" { inside = 0; ended = 1; next }
            inside && !/^-+$/ { buf[n++ % keep] = $0 }
            ended && /^Test time =/ { took = $0; ended = 0 }
            END {
                s = n > keep ? n - keep : 0
                for (i = s; i < n; i++) print "    | " buf[i % keep]
                if (took != "") print "    (" took ")"
            }
        ' keep="$tail_lines" "$log"
    done <"$failed"
fi

reports="$build/sanitizer-logs"
if [ -d "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
    echo "--- $(basename "$build"): sanitizer reports"
    for f in "$reports"/*; do
        echo "  * $(basename "$f"): $(grep -m1 '^SUMMARY:' "$f" || head -n1 "$f")"
    done
fi
exit 0
