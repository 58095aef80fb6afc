#!/usr/bin/env bash
# Checks that every C and C++ source of the tree is formatted as .clang-format
# says; with --fix, formats them in place.
#   scripts/format.sh          check (what ./test runs); lists the files that differ
#   scripts/format.sh --fix    rewrite them
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=check
case "${1:-}" in
--fix) mode=fix ;;
"") ;;
*)
    echo "usage: scripts/format.sh [--fix]" >&2
    exit 2
    ;;
esac

# The tracked and new (not ignored) files when this is a git checkout, else every source outside the
# build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
else
    mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
    echo "format: no sources found" >&2
    exit 1
fi
if [ $mode = fix ]; then
    clang-format -i "${files[@]}"
    exit $?
fi
# One run over all files; each difference is reported as "FILE:LINE:COL: error".
out=$(clang-format --dry-run --Werror "${files[@]}" 2>&1)
rc=$?
mapfile -t bad < <(printf '%s\n' "$out" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ $rc -ne 0 ] && [ ${#bad[@]} -eq 0 ]; then
    printf '%s\n' "$out" >&2
    echo "format: clang-format failed (exit $rc)" >&2
    exit 1
fi
if [ ${#bad[@]} -gt 0 ]; then
    echo "format: ${#bad[@]} of ${#files[@]} files differ from .clang-format (scripts/format.sh --fix):"
    printf '  %s\n' "${bad[@]}"
    exit 1
fi
echo "format: ${#files[@]} files as .clang-format says"
