# Two short sample tracks (8 s of 440 Hz and of 660 Hz) and a player.m3u that
# lists them, for the demo and for a first start of ./run. Sourced, not run.
#   expbord_sample_playlist BIN TRACKDIR PLAYLIST

expbord_sample_playlist() {
    local bin=$1 dir=$2 playlist=$3 wav
    command -v lame >/dev/null || {
        echo "lame ontbreekt (Debian-pakket lame)" >&2
        return 1
    }
    mkdir -p "$dir" || return 1
    wav=$(mktemp "${TMPDIR:-/tmp}/expbord-track.XXXXXX") || return 1
    "$bin/audiofixturegen" tone "$wav" 440 44100 2 8 >/dev/null &&
        lame --quiet -b 128 "$wav" "$dir/Eerste nummer.mp3" &&
        "$bin/audiofixturegen" tone "$wav" 660 44100 2 8 >/dev/null &&
        lame --quiet -b 128 "$wav" "$dir/Tweede nummer.mp3"
    local rc=$?
    rm -f "$wav"
    [ $rc -eq 0 ] || return 1
    # player.m3u: one entry a line, each ending in CR LF.
    printf '%s\r\n' "$dir/Eerste nummer.mp3" "$dir/Tweede nummer.mp3" >"$playlist"
}
