#!/bin/sh
# In a crash state (the current directory), as postgres: recovers the data
# with a server of its own, its socket in the state, and asks for every
# row acknowledged (TAVRIN_ACKED); fails, saying which, when one is missing
# or the server does not start.
bin=$(ls -d /usr/lib/postgresql/*/bin | tail -1)
rm -f data/postmaster.pid
if ! "$bin/pg_ctl" -D data -l server.log -o "-k $PWD -c listen_addresses=''" -w start >/dev/null; then
    echo "the server does not start: $(tail -1 server.log)"
    exit 1
fi
rows=$("$bin/psql" -h "$PWD" -d postgres -qAt -c "SELECT n FROM rows" 2>/dev/null)
"$bin/pg_ctl" -D data -m immediate -w stop >/dev/null
for n in $(cat "$TAVRIN_ACKED"); do
    echo "$rows" | grep -qx "$n" || { echo "acknowledged row $n is missing"; exit 1; }
done
