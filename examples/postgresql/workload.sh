#!/bin/sh
# Runs as postgres (tavrin-run -explore-user=postgres) in the mounted
# BASEDIR: starts the server on its data, commits ROWS (3) inserts, each
# acknowledged once committed, and stops the server as a crash would.
set -eu
bin=$(ls -d /usr/lib/postgresql/*/bin | tail -1)
rows=${ROWS:-3}
"$bin/pg_ctl" -D data -l "$TMPDIR/server.log" -o "-k $TMPDIR -c listen_addresses=''" -w start >/dev/null
psql() { "$bin/psql" -h "$TMPDIR" -d postgres -qAt "$@"; }
psql -c "CREATE TABLE rows (n int)"
i=1
while [ "$i" -le "$rows" ]; do
    psql -c "INSERT INTO rows VALUES ($i)"
    echo "$i" >> "$TAVRIN_ACK"
    i=$((i + 1))
done
"$bin/pg_ctl" -D data -m immediate -w stop >/dev/null
