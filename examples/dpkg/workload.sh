#!/bin/sh
# Installs the package DEB ($1) into the root in the current directory (made
# by prepare.sh) and acknowledges the install once dpkg says it is done
# (TAVRIN_ACK, under tavrin-run -explore). UNSAFE=yes installs with
# --force-unsafe-io: dpkg then syncs nothing. (--refuse-unsafe-io otherwise,
# since images made for containers often force it in /etc/dpkg/dpkg.cfg.d.)
set -eu
io=--refuse-unsafe-io
if [ "${UNSAFE:-no}" = yes ]; then io=--force-unsafe-io; fi
dpkg --root="$PWD" --log=/dev/null --force-not-root --force-script-chrootless "$io" -i "$1" >/dev/null
if [ -n "${TAVRIN_ACK:-}" ]; then echo installed >> "$TAVRIN_ACK"; fi
