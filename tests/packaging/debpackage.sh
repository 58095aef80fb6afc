#!/usr/bin/env bash
# Builds the Debian package of a built tree and checks it as a user's machine
# would take it:
#   debpackage.sh SOURCE_DIR BUILD_DIR VERSION
# lintian reports no error and no warning; the package holds the programs
# (stripped, with a debuglink), the boards' firmware images, their manual pages, menu entries whose icons
# it ships, AppStream data that validates, the udev rule and the copyright
# and changelog; the -dbgsym package holds each program's debug symbols
# under its build id; and every library our code opens with dlopen is in
# Depends or Recommends. Exits 77 (skipped) where lintian or dpkg-deb is
# missing.
set -uo pipefail
source=$1
build=$2
version=$3

for tool in lintian dpkg-deb; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed (Debian package: $tool)"
        exit 77
    fi
done

failed=0
problem() {
    echo "FAIL: $*"
    failed=1
}

if ! output=$(cmake --build "$build" --target package 2>&1); then
    echo "$output"
    echo "FAIL: the package target failed"
    exit 1
fi
arch=$(dpkg --print-architecture)
deb=$build/expbord_${version}_${arch}.deb
ddeb=$build/expbord-dbgsym_${version}_${arch}.ddeb
for f in "$deb" "$ddeb"; do
    [ -f "$f" ] || {
        echo "FAIL: the package target did not write $f"
        exit 1
    }
done

# Info and pedantic tags are shown but do not fail.
lintian --display-info --pedantic --fail-on error,warning "$deb" "$ddeb" 2>&1 |
    grep -v '^running with root privileges'
[ "${PIPESTATUS[0]}" -eq 0 ] || problem "lintian reports errors or warnings (above)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$ddeb" "$work/ddeb"

expected=(
    usr/bin/player usr/bin/jog usr/bin/expbord-sim usr/bin/expbord-fw
    usr/share/man/man1/player.1.gz usr/share/man/man1/jog.1.gz
    usr/share/man/man1/expbord-sim.1.gz usr/share/man/man1/expbord-fw.1.gz
    usr/share/applications/player.desktop usr/share/applications/jog.desktop
    usr/share/applications/expbord-sim.desktop
    usr/share/metainfo/nl.expbord.player.metainfo.xml
    usr/share/metainfo/nl.expbord.jog.metainfo.xml
    usr/lib/udev/rules.d/70-expbord.rules
    usr/share/doc/expbord/copyright usr/share/doc/expbord/changelog.Debian.gz
    usr/share/expbord/firmware/expbord-player.hex usr/share/expbord/firmware/expbord-player.bix
    usr/share/expbord/firmware/expbord-jog.hex usr/share/expbord/firmware/expbord-jog.bix
)
for path in "${expected[@]}"; do
    [ -f "$work/deb/$path" ] || problem "the package lacks /$path"
done
[ -e "$work/deb/usr/lib/debug" ] && problem "the package carries debug symbols (/usr/lib/debug)"

for program in "$work"/deb/usr/bin/*; do
    name=$(basename "$program")
    sections=$(readelf -S -W "$program")
    grep -q ' \.debug_info ' <<<"$sections" && problem "$name is not stripped"
    grep -q ' \.gnu_debuglink ' <<<"$sections" || problem "$name has no debuglink"
    id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
    # grep -c reads to the end: with -q, readelf could die of SIGPIPE and fail the pipe.
    debug=$work/ddeb/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    if [ -z "$id" ]; then
        problem "$name has no build id"
    elif [ ! -f "$debug" ] || ! readelf -S -W "$debug" 2>/dev/null | grep -c ' \.debug_info ' >/dev/null; then
        problem "the -dbgsym package has no debug symbols for $name (build id $id)"
    fi
done

# A menu entry whose icon the package does not ship shows a stock icon.
for entry in "$work"/deb/usr/share/applications/*.desktop; do
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$work/deb/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
        problem "$(basename "$entry") names icon '$icon', which the package does not ship"
done

if command -v appstreamcli >/dev/null; then
    for metainfo in "$work"/deb/usr/share/metainfo/*.xml; do
        appstreamcli validate --no-net "$metainfo" >"$work/validate.log" 2>&1 || {
            cat "$work/validate.log"
            problem "$(basename "$metainfo") does not validate"
        }
    done
else
    echo "note: appstreamcli is not installed, the AppStream data is not validated"
fi

# Software centres show the newest release of the AppStream data as the version.
for metainfo in "$work"/deb/usr/share/metainfo/*.xml; do
    newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)
    [ "$newest" = "${version%-*}" ] ||
        problem "$(basename "$metainfo"): newest release is '$newest', the package is ${version%-*}"
done

# dpkg-shlibdeps cannot see libraries opened with dlopen: each must be named
# by hand, by the package that holds it on this machine.
control=$(dpkg-deb -f "$deb" Depends Recommends)
relations=" $(sed -e 's/^[A-Za-z-]*://' -e 's/([^)]*)//g' <<<"$control" | tr ',|\n' '   ') "
sonames=$(grep -rhoE 'dlopen\("lib[^"]+"|get\("lib[^"]+\.so\.[0-9]+"' "$source/audio" "$source/gui" \
    "$source/expbordlib" | grep -oE 'lib[^"]+' | sort -u)
[ -n "$sonames" ] || problem "found no library opened with dlopen in the sources"
for soname in $sonames; do
    owner=$(dpkg-query -S "*/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
    if [ -z "$owner" ]; then
        problem "no installed package holds $soname"
    elif [[ "$relations" != *" $owner "* ]]; then
        problem "$soname (package $owner) is opened with dlopen but is neither in Depends nor Recommends"
    fi
done

[ $failed -eq 0 ] && echo "expbord_${version}_${arch}.deb: lintian clean and complete"
exit $failed
