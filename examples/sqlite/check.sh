#!/bin/sh
# After the cut: the database must open, pass its integrity check and hold
# every row whose commit the client saw: COMMITTED names the workload's log,
# or the rows acknowledged at this crash state (TAVRIN_ACKED).
: "${COMMITTED:=${TAVRIN_ACKED:-${TAVRIN_DIR:+$TAVRIN_DIR.committed}}}" "${COMMITTED:=/tmp/committed}"
touch "$COMMITTED"
[ "$(sqlite3 db 'PRAGMA integrity_check')" = ok ] || { echo "integrity check failed"; exit 1; }
# One query for every row present; the committed ones it lacks are lost.
present=" $(sqlite3 db 'SELECT i FROM t' | tr '\n' ' ') "
missing=0
for i in $(cat "$COMMITTED"); do
    case "$present" in *" $i "*) ;; *) missing=$((missing + 1)) ;; esac
done
echo "$(wc -l < "$COMMITTED") rows committed, $missing lost"
[ "$missing" -eq 0 ]
