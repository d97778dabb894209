#!/bin/sh
# Makes BASEDIR ($1) hold a PostgreSQL cluster in BASEDIR/data, owned by the
# postgres user, as Debian's postgresql package's initdb makes it:
#   sh prepare.sh pg
set -eu
base=$1
bin=$(ls -d /usr/lib/postgresql/*/bin | tail -1)
mkdir -p "$base"
chown postgres: "$base"
runuser -u postgres -- "$bin/initdb" -A trust -D "$base/data" >/dev/null
