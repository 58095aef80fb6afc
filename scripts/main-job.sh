#!/usr/bin/env bash
# The main job of ./run: the virtual board for board 0 and a program on it.
#   scripts/main-job.sh          the player
#   scripts/main-job.sh jog      the jog test program
# With a display the board's window opens beside the program (on Wayland
# through XWayland where it can). Without one the player runs a short scripted
# demo instead (scripts/demo.sh).
# EXPBORD_BIN names another build's bin folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${EXPBORD_BIN:-$root/build/bin}
program=${1:-player}
case "$program" in
player | jog) ;;
*)
    echo "Gebruik: ./run [player|jog]" >&2
    exit 2
    ;;
esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    if [ "$program" = player ] && [ -x "$root/scripts/demo.sh" ]; then
        exec "$root/scripts/demo.sh"
    fi
    echo "Geen beeldscherm gevonden: $program draait zonder venster (offscreen) tot Ctrl-C."
    export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
fi

# A Wayland client cannot place its windows: the compositor would put the
# program over the board's window. Positions are an X11 feature, so on a
# Wayland session the two windows go to its X server (XWayland) when there is
# one. A platform chosen other than Wayland is left as it is.
if [ -n "${WAYLAND_DISPLAY:-}" ] && [[ "${QT_QPA_PLATFORM:-wayland}" == wayland* ]]; then
    if [ -n "${DISPLAY:-}" ]; then
        export QT_QPA_PLATFORM=xcb
    else
        echo "Wayland zonder XWayland: de vensters starten als Wayland-vensters en de compositor kiest waar ze komen (misschien over elkaar)."
    fi
fi

sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    true
}
trap cleanup EXIT

# Start a virtual board unless one already serves board 0. One that does may
# already have a program on it: a second one would split the keyboard's events
# with it and overwrite its playlist edits when it closes, so that is refused.
if state=$("$bin/expbord-sim" ctl --board 0 state 2>/dev/null); then
    handles=0
    [[ $state =~ \"openHandles\":([0-9]+) ]] && handles=${BASH_REMATCH[1]}
    if [ "$handles" -gt 0 ]; then
        echo "Bord 0 is al in gebruik door een programma ($handles open verbinding(en));" \
            "./run start er geen tweede $program op. Sluit eerst dat programma." >&2
        exit 1
    fi
else
    sim_args=(--boards 0)
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        sim_args+=(--headless)
    else
        # The board's window keeps to the left, the program's window goes
        # beside it (its fixed width and a frame), clear of the keys and dial.
        room=$([ "$program" = jog ] && echo 620 || echo 510)
        sim_args+=(--room-right "$room")
        [ "$program" = jog ] && sim_args+=(--jog-first)
        export EXPBORD_WINDOW_PLACE=right
    fi
    "$bin/expbord-sim" "${sim_args[@]}" &
    sim_pid=$!
    for _ in $(seq 50); do
        "$bin/expbord-sim" ctl --board 0 state >/dev/null 2>&1 && break
        sleep 0.1
    done
fi

# A board running firmware serves its device once the firmware has enumerated
# (about 0.7 s after it starts); the program opens it only then.
configured=false
for _ in $(seq 100); do
    if [[ $("$bin/expbord-sim" ctl --board 0 state 2>/dev/null) =~ \"usb\":\"configured\" ]]; then
        configured=true
        break
    fi
    sleep 0.1
done
$configured || echo "Bord 0 is na 10 s nog niet aangemeld op de USB; $program start toch." >&2

# A first start of the player gets two sample tracks to play.
if [ "$program" = player ] && [ ! -e "$bin/player.m3u" ] && [ ! -L "$bin/player.m3u" ]; then
    . "$root/scripts/sample-tracks.sh"
    samples=$(cd "$bin/.." && pwd)/voorbeelden
    if expbord_sample_playlist "$bin" "$samples" "$bin/player.m3u"; then
        echo "Nieuwe afspeellijst $bin/player.m3u met twee voorbeeldnummers uit $samples."
    fi
fi

"$bin/$program" 0
