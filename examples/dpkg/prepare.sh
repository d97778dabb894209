#!/bin/sh
# Makes ROOT ($1) an empty root that dpkg can install into, and builds in
# DEB ($2, keep it outside ROOT) a small package, tavrin-sample, with FILES
# ($3, default 8) files of a few KiB under /usr/share/tavrin-sample:
#   sh prepare.sh root /tmp/sample.deb
set -eu
root=$1 deb=$2 files=${3:-8}
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: > "$root/var/lib/dpkg/status"
: > "$root/var/lib/dpkg/available"
pkg=$(mktemp -d)
trap 'rm -rf "$pkg"' EXIT
mkdir -p "$pkg/DEBIAN" "$pkg/usr/share/tavrin-sample"
printf '%s\n' 'Package: tavrin-sample' 'Version: 1.0' 'Architecture: all' \
    'Maintainer: tavrin <tavrin@localhost>' 'Description: a package to install under a power cut' \
    > "$pkg/DEBIAN/control"
i=1
while [ "$i" -le "$files" ]; do
    seq -f "file $i line %g" 1 $((100 * i)) > "$pkg/usr/share/tavrin-sample/file$i"
    i=$((i + 1))
done
dpkg-deb --root-owner-group -Zgzip --build "$pkg" "$deb" >/dev/null
