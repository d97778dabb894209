#!/bin/sh
# Extracts the archive $1 into the current directory, runs sync(1) unless
# SYNC=no, and acknowledges the extraction (TAVRIN_ACK, under tavrin-run
# -explore): what an installer that trusts sync does. Keep the archive
# outside BASEDIR.
set -eu
tar -xf "$1"
if [ "${SYNC:-yes}" != no ]; then sync; fi
if [ -n "${TAVRIN_ACK:-}" ]; then echo extracted >> "$TAVRIN_ACK"; fi
