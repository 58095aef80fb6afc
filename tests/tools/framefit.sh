#!/usr/bin/env bash
# ./run's job for jog on an X display with a window manager that frames its
# windows (Xvfb and openbox, 1366x768): the board's window, fitted with the
# frame it really got, fills the screen's height from the top left; the jog
# window stands flush with the top right; they do not overlap.
#   framefit.sh BIN     BIN holds jog and expbord-sim
# Exit code 77 (skipped) where Xvfb, openbox or xwininfo/xprop are missing.
set -uo pipefail
bin=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in Xvfb openbox xwininfo xprop; do
    command -v "$tool" >/dev/null || {
        echo "SKIP: $tool is not installed (Debian packages xvfb, openbox, x11-utils)"
        exit 77
    }
done

tmp=$(mktemp -d)
x_pid=""
wm_pid=""
job_pid=""
finish() {
    if [ -n "$job_pid" ]; then
        kill -TERM -- "-$job_pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 -- "-$job_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$job_pid" 2>/dev/null
    fi
    for pid in $wm_pid $x_pid; do
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap finish EXIT
fail() {
    echo "FAIL: $*"
    for log in job.out job.err; do
        [ -s "$tmp/$log" ] && { echo "--- $log"; tail -n 20 "$tmp/$log"; }
    done
    exit 1
}
wait_for() {
    local tenths=$(($1 * 10))
    shift
    for _ in $(seq "$tenths"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# A display number of its own: Xvfb picks a free one and names it.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
x_pid=$!
exec 3>&-
has_display() { [ -s "$tmp/display" ]; }
wait_for 10 has_display || fail "Xvfb did not start"
export DISPLAY=:$(head -n 1 "$tmp/display")
# No session files of the user's: a private home for openbox.
HOME=$tmp openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
wait_for 10 wm_up || fail "openbox did not start"

export EXPBORD_DEVICE_DIR=$tmp/dev
setsid env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM EXPBORD_BIN="$bin" EXPBORD_DEBUG=1 \
    bash "$root/scripts/main-job.sh" jog >"$tmp/job.out" 2>"$tmp/job.err" &
job_pid=$!

# frame TITLE: the window's frame on the screen, "left top right bottom"
# (exclusive), from its position and size and the frame extents the window
# manager gives it.
frame() {
    local info extents x y w h l r t b
    info=$(xwininfo -name "$1" 2>/dev/null) || return 1
    extents=$(xprop -name "$1" _NET_FRAME_EXTENTS 2>/dev/null | grep -o '[0-9, ]*$') || return 1
    [ -n "$extents" ] || return 1
    x=$(awk '/Absolute upper-left X/ { print $NF }' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ { print $NF }' <<<"$info")
    w=$(awk '/Width:/ { print $NF }' <<<"$info")
    h=$(awk '/Height:/ { print $NF }' <<<"$info")
    IFS=', ' read -r l r t b <<<"$extents"
    echo "$((x - l)) $((y - t)) $((x + w + r)) $((y + h + b))"
}
board_title="Virtueel experimenteerbord"
jog_title='Jog Shuttle testprogramma (\\.\ezusb-0)'
placed() {
    local board jog
    board=$(frame "$board_title") && jog=$(frame "$jog_title") || return 1
    read -r bl bt br bb <<<"$board"
    read -r jl jt jr jb <<<"$jog"
    [ "$bl" -eq 0 ] && [ "$bt" -eq 0 ] && [ "$bb" -eq 768 ] &&
        [ "$jr" -eq 1366 ] && [ "$jt" -eq 0 ] && [ "$br" -le "$jl" ]
}
wait_for 10 placed || fail "placed: board $(frame "$board_title"), jog $(frame "$jog_title")" \
    "(left top right bottom); want the board at 0 0 .. 768 high, jog at the top right, apart"
echo "PASS: board $(frame "$board_title"), jog $(frame "$jog_title")"
