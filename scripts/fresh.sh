#!/usr/bin/env bash
# Runs a command as close as one machine can to one that has never run it:
#   scripts/fresh.sh COMMAND [ARGS...]
# In a mount namespace of its own (unshare --mount, as root), /tmp, /var/tmp
# and /dev/shm are new and empty, and /run/user is hidden; the project's tree
# (with its build trees) is bound back in at its path when it lies in one of
# them. HOME is an empty folder, and nothing of the session is passed on: no
# XDG_* folders (so no runtime folder and no caches), no display, no D-Bus or
# sound server, no agents. What an earlier run, another test or the machine's
# past left in those places can no longer make a test pass, which is why CI
# runs the suite this way. Packages are the machine's own: installing them is
# the set-up's job, and it runs inside as it would outside.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
OLDPWD_FRESH=${OLDPWD_FRESH:-$PWD}
export OLDPWD_FRESH

[ $# -ge 1 ] || {
    echo "usage: scripts/fresh.sh COMMAND [ARGS...]" >&2
    exit 2
}

if [ "${EXPBORD_FRESH_INSIDE:-}" != 1 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "scripts/fresh.sh: a private /tmp needs a mount namespace, which needs root (unshare --mount)" >&2
        exit 2
    fi
    command -v unshare >/dev/null || {
        echo "scripts/fresh.sh: unshare is missing (Debian package util-linux)" >&2
        exit 2
    }
    EXPBORD_FRESH_INSIDE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

# The tree stays reachable through a descriptor (opened in this namespace:
# the kernel binds nothing from another) while the new /tmp covers it, and is
# bound back from there; by the descriptor itself, since mount would otherwise
# resolve it to its path, which is covered by then.
exec 9<"$root"
fresh_dir() { # fresh_dir PATH MODE: an empty tmpfs on PATH, if PATH exists
    [ -d "$1" ] || return 0
    mount -t tmpfs -o "mode=$2,nosuid,nodev" tmpfs "$1"
}
fresh_dir /tmp 1777
fresh_dir /var/tmp 1777
fresh_dir /dev/shm 1777
fresh_dir /run/user 0755
case "$root/" in
/tmp/* | /var/tmp/* | /dev/shm/*)
    mkdir -p "$root"
    mount --no-canonicalize --bind /proc/self/fd/9 "$root"
    ;;
esac
exec 9<&-

home=/tmp/home
mkdir -m 0700 "$home"
# Only what a new login has: the path, the locale and the terminal; CI's own
# flag goes along since scripts read it.
keep=(PATH LANG LC_ALL TERM CI)
env_args=(HOME="$home" USER="$(id -un)" LOGNAME="$(id -un)" SHELL=/bin/bash)
for name in "${keep[@]}"; do
    [ -n "${!name+x}" ] && env_args+=("$name=${!name}")
done
# Where it was called, unless that was covered by the new folders.
cd "$OLDPWD_FRESH" 2>/dev/null || cd "$root"
exec env -i "${env_args[@]}" "$@"
