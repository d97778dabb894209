#!/bin/sh
# Commits a file to the repository in the current directory and
# acknowledges the commit once git says it is done (TAVRIN_ACK, under
# tavrin-run -explore). FSYNC sets git's core.fsync for the add and the
# commit (empty: git's default). BASEDIR must hold a repository:
#   git init -q repo && git -C repo commit -q --allow-empty -m first
set -eu
git_() {
    if [ -n "${FSYNC:-}" ]; then
        git -c core.fsync="$FSYNC" -c core.fsyncMethod=fsync "$@"
    else
        git "$@"
    fi
}
echo "a change" > file.txt
git_ add file.txt
git_ -c user.name=tavrin -c user.email=tavrin@localhost commit -q -m second
if [ -n "${TAVRIN_ACK:-}" ]; then echo committed >> "$TAVRIN_ACK"; fi
