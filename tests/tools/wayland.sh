#!/usr/bin/env bash
# ./run's job on a Wayland session, under a headless weston of its own:
#   wayland.sh native   BIN AUDIO  weston alone: both windows start as Wayland
#                                  clients, and the script says they cannot be placed
#   wayland.sh xwayland BIN AUDIO  weston with its X server: both windows go to it
# BIN holds player and expbord-sim, AUDIO the test MP3 files. The board's
# window and the player must come up, answer SIGUSR1 with a picture, and F1
# must play the first track: its name and play time on the board's display.
# Exit code 77 (skipped) where weston or Xwayland is not installed.
set -uo pipefail
mode=$1
bin=$(cd "$2" && pwd)
audio=$(cd "$3" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)

command -v weston >/dev/null || {
    echo "SKIP: weston is not installed (Debian package weston)"
    exit 77
}
if [ "$mode" = xwayland ] && ! command -v Xwayland >/dev/null; then
    echo "SKIP: Xwayland is not installed (Debian package xwayland)"
    exit 77
fi

if [ "$mode" = xwayland ] && [ ! -d /tmp/.X11-unix ]; then
    # weston's X server binds its socket in the X socket folder but does not
    # make it; X servers that do make it root-owned, sticky and open to all.
    # Made by whoever comes first: Xvfb in a test beside this one may too.
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: /tmp/.X11-unix is missing and only root can make it as X servers do"
        exit 77
    fi
    mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix ||
        {
            echo "FAIL: could not make /tmp/.X11-unix"
            exit 1
        }
fi

tmp=$(mktemp -d)
weston_pid=""
job_pid=""
finish() {
    # The job runs in a process group of its own: its board and program end with it.
    if [ -n "$job_pid" ]; then
        kill -TERM -- "-$job_pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 -- "-$job_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$job_pid" 2>/dev/null
    fi
    if [ -n "$weston_pid" ]; then
        kill -TERM "$weston_pid" 2>/dev/null
        wait "$weston_pid" 2>/dev/null
    fi
    rm -rf "$tmp"
}
trap finish EXIT
fail() {
    echo "FAIL: $*"
    for log in job.out job.err weston.log; do
        [ -s "$tmp/$log" ] && { echo "--- $log"; tail -n 30 "$tmp/$log"; }
    done
    exit 1
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds, polling every 0.1 s.
wait_for() {
    local tenths=$(($1 * 10))
    shift
    for _ in $(seq "$tenths"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# A private runtime folder, as a session's would be: weston's socket and the
# virtual board's sockets go there.
export XDG_RUNTIME_DIR=$tmp/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
socket=expbord-test
weston_args=(--backend=headless-backend.so --socket="$socket" --idle-time=0 --no-config
    --log="$tmp/weston.log")
[ "$mode" = xwayland ] && weston_args+=(--xwayland)
env -u DISPLAY -u WAYLAND_DISPLAY weston "${weston_args[@]}" >/dev/null 2>&1 &
weston_pid=$!
wait_for 10 test -S "$XDG_RUNTIME_DIR/$socket" || fail "weston did not start"
display=""
if [ "$mode" = xwayland ]; then
    # weston names the X display it listens on; Xwayland itself starts at the
    # first X client.
    x_display() { grep -o 'xserver listening on display :[0-9]*' "$tmp/weston.log" | grep -o ':[0-9]*'; }
    wait_for 10 x_display >/dev/null || fail "weston has no X display"
    display=$(x_display)
fi

# The player keeps its playlist beside its program file: a copy of it.
mkdir "$tmp/bin"
cp "$bin/player" "$tmp/bin/player"
ln -s "$bin/expbord-sim" "$tmp/bin/expbord-sim"
printf '%s\r\n' "$audio/tone440.mp3" >"$tmp/bin/player.m3u"
export EXPBORD_DEVICE_DIR=$tmp/dev
ctl() { "$bin/expbord-sim" ctl --dir "$EXPBORD_DEVICE_DIR" "$@"; }

job_env=(WAYLAND_DISPLAY="$socket" EXPBORD_BIN="$tmp/bin" EXPBORD_SCREENSHOT_DIR="$tmp/shots"
    EXPBORD_DEBUG=1 SDL_AUDIODRIVER=dummy)
if [ "$mode" = xwayland ]; then
    # As a desktop session sets it: no platform chosen, an X server at hand.
    job_env+=(DISPLAY="$display")
    unset_platform=(-u QT_QPA_PLATFORM)
else
    job_env+=(QT_QPA_PLATFORM=wayland)
    unset_platform=(-u DISPLAY)
fi
setsid env -u DISPLAY "${unset_platform[@]}" "${job_env[@]}" bash "$root/scripts/main-job.sh" player \
    >"$tmp/job.out" 2>"$tmp/job.err" &
job_pid=$!

# The player holds two handles (the window's and the key reader's).
handles() { [[ $(ctl state 2>/dev/null) =~ \"openHandles\":([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -ge 2 ]; }
wait_for 20 handles || fail "the player did not open the board"

said_native=false
grep -q "Wayland zonder XWayland" "$tmp/job.out" && said_native=true
if [ "$mode" = native ]; then
    $said_native || fail "the script did not say that the windows cannot be placed"
    expected_platform=wayland
else
    $said_native && fail "the script says there is no XWayland while there is one"
    expected_platform=xcb
fi

# The board's window notes each fit with its platform and frame; the last one
# is with the frame the window really got.
fit_line() { grep "expbord: board window" "$tmp/job.err" | tail -n 1; }
fitted() { [[ $(fit_line) =~ " on $expected_platform, " ]]; }
wait_for 10 fitted || fail "the board's window did not come up on $expected_platform: $(fit_line)"
if [ "$mode" = native ]; then
    # Qt draws the frame on Wayland: it must be known, and the window with it
    # within the output.
    framed() { [[ $(fit_line) =~ x([0-9]+)\ on\ wayland,\ frame\ [0-9]+,([0-9]+),[0-9]+,([0-9]+),\ available\ [0-9]+x([0-9]+) ]] &&
        [ "${BASH_REMATCH[2]}" -gt 0 ] &&
        [ $((BASH_REMATCH[1] + BASH_REMATCH[2] + BASH_REMATCH[3])) -le "${BASH_REMATCH[4]}" ]; }
    wait_for 5 framed || fail "the board's window was not fitted with its frame: $(fit_line)"
elif command -v xwininfo >/dev/null; then
    on_x() { xwininfo -display "$display" -root -tree 2>/dev/null | grep -c "\"\\(Virtueel experimenteerbord\\|ORLU[^\"]*\\)\": (\"\\(expbord-sim\\|player\\)\""; }
    [ "$(on_x)" -ge 2 ] || fail "the two windows are not on the X display: $(xwininfo -display "$display" -root -tree 2>&1 | head -n 20)"
fi

# Each window answers SIGUSR1 with its picture.
job_pids=$(ps -o pid=,comm= --sid "$job_pid")
for program in expbord-sim player; do
    pid=$(awk -v p="$program" '$2 == p { print $1 }' <<<"$job_pids")
    [ -n "$pid" ] || fail "no $program in the job: $job_pids"
    kill -USR1 "$pid"
done
pictures() { [ -s "$tmp/shots/expbord-sim.png" ] && [ -s "$tmp/shots/player.png" ]; }
wait_for 10 pictures || fail "no pictures of both windows: $(ls "$tmp/shots" 2>&1)"

# F1 (scan code 05) plays entry 1: the track's name and its play time.
ctl keys 05 >/dev/null && ctl keys F0 05 >/dev/null || fail "the keys did not reach the board"
playing() { [[ $(ctl state) =~ \"display\":\[\"[^\"]*tone440[^\"]*\",\"[^\"]*[0-9]+:[0-9][0-9] ]]; }
wait_for 10 playing || fail "F1 did not play the track: $(ctl state)"
echo "PASS: $mode: board window and player on $expected_platform, F1 plays"
