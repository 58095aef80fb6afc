#!/usr/bin/env bash
# Builds the Debian package from a built tree, as debhelper would from its
# staged files:
#   packaging/build-deb.sh BUILD_DIR VERSION MAINTAINER
# writes BUILD_DIR/expbord_VERSION_ARCH.deb and the debug symbols split off
# the programs as BUILD_DIR/expbord-dbgsym_VERSION_ARCH.ddeb. Run by the
# `package` target, which builds the programs and manual pages first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
version=$2
maintainer=$3
package=expbord
arch=$(dpkg --print-architecture)

fail() {
    echo "build-deb: $*" >&2
    exit 1
}

changelogVersion=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
[ "$changelogVersion" = "$version" ] ||
    fail "packaging/changelog's last entry is $changelogVersion, the package is $version: add an entry"

# Laid out as debhelper does, so that dpkg-shlibdeps finds debian/control and
# knows the files as the package's own.
stage=$build/deb
root=$stage/debian/$package
dbg=$stage/debian/$package-dbgsym
rm -rf "$stage"
mkdir -p "$stage/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$stage/debian/control"

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

rules=$root/usr/lib/udev/rules.d/70-expbord.rules
[ -f "$rules" ] ||
    fail "the udev rule is not in /usr/lib/udev/rules.d (EXPBORD_UDEV_RULES_DIR must stay relative)"

# Debug symbols go to the -dbgsym package under their build id, where gdb
# and debuginfod look; the programs keep a debuglink to them.
buildIds=()
for program in "$root"/usr/bin/*; do
    id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
    [ -n "$id" ] || fail "$(basename "$program") has no build id"
    debugFile=$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    mkdir -p "$(dirname "$debugFile")"
    objcopy --only-keep-debug --compress-debug-sections "$program" "$debugFile"
    strip --remove-section=.comment --remove-section=.note "$program"
    objcopy --add-gnu-debuglink="$debugFile" "$program"
    buildIds+=("$id")
done

doc=$root/usr/share/doc/$package
mkdir -p "$doc" "$dbg/usr/share/doc"
cp "$here/copyright" "$doc/copyright"
gzip -9n <"$here/changelog" >"$doc/changelog.Debian.gz"
find "$root/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +
ln -s "$package" "$dbg/usr/share/doc/$package-dbgsym"
mkdir -p "$root/usr/share/lintian/overrides"
cp "$here/lintian-overrides" "$root/usr/share/lintian/overrides/$package"

# Modes as the archive has them, whatever the umask of the build was.
for tree in "$root" "$dbg"; do
    find "$tree" -type d -exec chmod 0755 {} +
    find "$tree" -type f -exec chmod 0644 {} +
done
chmod 0755 "$root"/usr/bin/*

# Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up, and
# one for every directory and link.
installedSize() {
    find "$1" -mindepth 1 -path "$1/DEBIAN" -prune -o \( -type f -printf '%s\n' \) -o \
        \( ! -type f -printf '1024\n' \) |
        awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }'
}

# DEBIAN/ marks the package root for dpkg-shlibdeps.
mkdir -p "$root/DEBIAN" "$dbg/DEBIAN"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O debian/$package/usr/bin/*)
depends=${shlibs#shlibs:Depends=}
[ "$depends" != "$shlibs" ] && [ -n "$depends" ] || fail "dpkg-shlibdeps gave no dependencies: $shlibs"

sed -e '/^#/d' \
    -e "s|@VERSION@|$version|" \
    -e "s|@ARCH@|$arch|" \
    -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@INSTALLED_SIZE@|$(installedSize "$root")|" \
    -e "s|@SHLIBS_DEPENDS@|$depends|" \
    "$here/control.in" >"$root/DEBIAN/control"
install -m 0755 "$here/postrm" "$root/DEBIAN/postrm"
cat >"$dbg/DEBIAN/control" <<EOF
Package: $package-dbgsym
Source: $package
Version: $version
Auto-Built-Package: debug-symbols
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installedSize "$dbg")
Depends: $package (= $version)
Section: debug
Priority: optional
Description: debug symbols for $package
Build-Ids: ${buildIds[*]}
EOF

for tree in "$root" "$dbg"; do
    (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
        xargs -d '\n' md5sum >DEBIAN/md5sums)
    chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"
done

deb=$build/${package}_${version}_${arch}.deb
ddeb=$build/${package}-dbgsym_${version}_${arch}.ddeb
rm -f "$build/${package}_"*.deb "$build/${package}-dbgsym_"*.ddeb
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
dpkg-deb --root-owner-group --build "$dbg" "$ddeb" >/dev/null
echo "build-deb: wrote $deb"
echo "build-deb: wrote $ddeb"
