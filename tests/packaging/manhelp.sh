#!/usr/bin/env bash
# Fails when a program's --help and its manual page list different options:
#   manhelp.sh MANDIR NAME=PROGRAM... NAME=
# An option is a word starting with - or -- and a letter. On the manual's side
# only the sections that document options count (OPTIONS, and the control
# commands of expbord-sim), so an example or a Qt variable elsewhere does not.
# NAME= (no program) is a program without --help: its manual must have an
# OPTIONS section that names no option.
set -uo pipefail
mandir=$1
shift

# Words that look like options, one per line, sorted and unique.
options() {
    grep -oE '(^|[^A-Za-z0-9_-])--?[A-Za-z][A-Za-z0-9]*(-[A-Za-z0-9]+)*' |
        sed -E 's/^[^-]*//' | LC_ALL=C sort -u
}

# The option sections of a roff page as plain text.
optionSections() {
    awk '/^\.SH / { keep = ($0 ~ /OPTIONS|COMMANDS/); seen += keep; next }
         keep { print }
         END { if (!seen) exit 1 }' "$1" |
        sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\&//g'
}

failed=0
for entry in "$@"; do
    name=${entry%%=*}
    program=${entry#*=}
    page=$mandir/$name.1
    if [ ! -f "$page" ]; then
        echo "$name: no manual page $page"
        failed=1
        continue
    fi
    if ! sections=$(optionSections "$page"); then
        echo "$name: the manual page has no OPTIONS section"
        failed=1
        continue
    fi
    manOptions=$(printf '%s\n' "$sections" | options)
    helpOptions=""
    if [ -n "$program" ]; then
        if ! help=$("$program" --help 2>&1); then
            echo "$name: '$program --help' failed: $help"
            failed=1
            continue
        fi
        helpOptions=$(printf '%s\n' "$help" | options)
    fi
    onlyHelp=$(comm -23 <(printf '%s\n' "$helpOptions") <(printf '%s\n' "$manOptions") | sed '/^$/d')
    onlyMan=$(comm -13 <(printf '%s\n' "$helpOptions") <(printf '%s\n' "$manOptions") | sed '/^$/d')
    if [ -n "$onlyHelp" ]; then
        echo "$name: --help lists options the manual does not:" $onlyHelp
        failed=1
    fi
    if [ -n "$onlyMan" ]; then
        echo "$name: the manual lists options --help does not:" $onlyMan
        failed=1
    fi
    if [ -z "$onlyHelp$onlyMan" ]; then
        echo "$name: --help and the manual agree on" ${helpOptions:-no options}
    fi
done
exit $failed
