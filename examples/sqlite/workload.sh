#!/bin/sh
# Inserts 200 rows, one transaction each, and logs every row whose commit the
# client saw succeed; each row by a sqlite3 of its own, or (SESSION=one) all
# by one. Run it inside the mount: SYNC=EXTRA, FULL or OFF (under
# tavrin-run -explore only EXTRA keeps every acknowledged row: with FULL the
# unlinked journal of the last commit can come back at a cut),
# JOURNAL=DELETE (the default) or JOURNAL=WAL (mount with
# -direct_io_regexp='/db(-wal)?$' rather than -o direct_io: WAL maps its
# db-shm file), COMMITTED names the log (outside the mount, so that the cut
# spares it).
# Under tavrin-run -explore the log is the acknowledgement file
# (TAVRIN_ACK); under -explore-rerun, beside the run's copy of BASEDIR
# (TAVRIN_BASEDIR), where check.sh finds it. ROWS sets how many.
: "${SYNC:=FULL}" "${JOURNAL:=DELETE}" "${ROWS:=200}"
: "${COMMITTED:=${TAVRIN_ACK:-${TAVRIN_BASEDIR:+$TAVRIN_BASEDIR.committed}}}" "${COMMITTED:=/tmp/committed}"
sqlite3 db "PRAGMA journal_mode=$JOURNAL; PRAGMA synchronous=$SYNC;
            CREATE TABLE IF NOT EXISTS t(i INTEGER, pad TEXT);" >/dev/null || exit 1
# SESSION=one: every row from one connection, which WAL checkpoints only
# when it ends (the row is acknowledged from within it, once committed).
if [ "${SESSION:-each}" = one ]; then
    i=1
    while [ $i -le "$ROWS" ]; do
        echo "INSERT INTO t VALUES($i, hex(randomblob(300)));"
        echo ".shell echo $i >> '$COMMITTED'"
        i=$((i + 1))
    done | sqlite3 -bail -cmd "PRAGMA journal_mode=$JOURNAL" -cmd "PRAGMA synchronous=$SYNC" db >/dev/null
    exit
fi
i=1
while [ $i -le "$ROWS" ]; do
    sqlite3 db "PRAGMA synchronous=$SYNC; INSERT INTO t VALUES($i, hex(randomblob(300)));" \
        2>/dev/null && echo $i >> "$COMMITTED"
    i=$((i + 1))
done
exit 0
