#!/bin/sh
# What a replacement may leave behind after a crash: the old content or the
# new, whole -- never an empty or torn file; and the new once the
# replacement was acknowledged (TAVRIN_ACKED, under tavrin-run -explore).
set -eu
content=$(cat "${1:-.}/data" 2>/dev/null) || { echo "data is gone"; exit 1; }
if grep -qs '^replaced$' "${TAVRIN_ACKED:-/dev/null}" && [ "$content" != "new content" ]; then
    echo "the acknowledged replacement is lost: data holds '$content'"
    exit 1
fi
case "$content" in
"old content" | "new content") exit 0 ;;
*) echo "data holds '$content'"; exit 1 ;;
esac
