#!/bin/sh
# After a crash: once dpkg's database in the root in the current directory
# says the package of DEB ($1) is installed -- and it must say so once the
# install was acknowledged (TAVRIN_ACKED) -- every file of the package is
# there with the package's content.
set -u
status=$(dpkg-query --root="$PWD" -W -f='${Status}' tavrin-sample 2>/dev/null)
if [ "$status" != "install ok installed" ]; then
    if grep -qs '^installed$' "${TAVRIN_ACKED:-/dev/null}"; then
        echo "the acknowledged install is lost (status: ${status:-none})"; exit 1
    fi
    exit 0
fi
package=$(mktemp -d)
trap 'rm -rf "$package"' EXIT
dpkg-deb -x "$1" "$package"
for f in $(cd "$package" && find . -type f); do
    cmp -s "$package/$f" "$f" || { echo "${f#.} is not as the package holds it"; exit 1; }
done
