#!/bin/sh
# After a crash: once the extraction was acknowledged (TAVRIN_ACKED), every
# file of the archive $1 is there with the archive's content. (Crash states
# do not carry times or modes set after a file was made, so content is what
# is compared.)
set -u
grep -qs '^extracted$' "${TAVRIN_ACKED:-/dev/null}" || exit 0
for f in $(tar -tf "$1"); do
    case "$f" in */) [ -d "$f" ] || { echo "$f is missing"; exit 1; }; continue ;; esac
    tar -xOf "$1" "$f" | cmp -s - "$f" || { echo "$f is not as the archive holds it"; exit 1; }
done
