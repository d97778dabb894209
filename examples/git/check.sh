#!/bin/sh
# After a crash: the repository passes git fsck, and a commit git said was
# done (TAVRIN_ACKED) is what HEAD names.
set -u
git fsck --no-progress >/tmp/fsck.$$ 2>&1 || { tail -2 /tmp/fsck.$$; rm -f /tmp/fsck.$$; echo "git fsck fails"; exit 1; }
rm -f /tmp/fsck.$$
if grep -qs '^committed$' "${TAVRIN_ACKED:-/dev/null}"; then
    [ "$(git log -1 --format=%s 2>/dev/null)" = second ] || { echo "the acknowledged commit is lost"; exit 1; }
fi
exit 0
