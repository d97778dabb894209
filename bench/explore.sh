#!/bin/bash
# Exploring, recorded once against run again, side by side in one run: on
# the SQLite example with enough rows for well over 100 crash points, the
# states per second of -explore (lose states only, the kind both build)
# against the runs per second of -explore-rerun, at -jobs=1 and -jobs=2,
# the same number of points each; the change log's size and the recording
# run's cost against a plain tavrin-run; and the verdicts of both on the
# replace-file example (buggy and fixed) and on SQLite (FULL and EXTRA).
# Prints a Markdown table; run as root from a Release build:
#
#   bench/explore.sh [ROWS] [POINTS]     (defaults 12 and 100)
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-12}
points=${2:-100}
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tavrin tavrin-run tavrin-ctl >/dev/null
run=$PWD/$build/tavrin-run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sqlite=$PWD/examples/sqlite
replace=$PWD/examples/replace-file

seconds() { local start=$1; echo "$(date +%s.%N) - $start" | bc; }

echo "| what | -jobs | states or runs | seconds | per second |"
echo "|---|---|---|---|---|"
for jobs in 1 2; do
    for mode in -explore -explore-rerun; do
        rm -rf "$work/b" && mkdir "$work/b"
        start=$(date +%s.%N)
        "$run" $mode -explore-states=lose -explore-max="$points" -jobs=$jobs -seed=1 \
            -check="sh $sqlite/check.sh" "$work/b" -- env SYNC=EXTRA ROWS="$rows" \
            sh "$sqlite/workload.sh" >"$work/out" 2>"$work/err" || true
        took=$(seconds "$start")
        count=$(grep -oE '^crash (states: [0-9]+ built|points: [0-9]+ recorded, [0-9]+ explored)' "$work/out" |
                grep -oE '[0-9]+' | tail -1)
        echo "| SQLite EXTRA, $rows rows, $mode | $jobs | $count | $(printf %.1f "$took") | $(echo "scale=1; $count / $took" | bc) |"
        grep -h "recorded .* changes in a log" "$work/err" >>"$work/log-sizes" || true
    done
done

# The recording's cost: the workload alone in a plain run, then as the
# explorer records it (names recorded, every change logged).
rm -rf "$work/b" && mkdir "$work/b"
start=$(date +%s.%N)
"$run" "$work/b" -- env SYNC=EXTRA ROWS="$rows" sh "$sqlite/workload.sh" >/dev/null 2>&1
plain=$(seconds "$start")
rm -rf "$work/b" && mkdir "$work/b"
printf '[errinj_power_cut.record]\npath_regexp = ^$\nprobability = 100\n' >"$work/rules"
start=$(date +%s.%N)
"$run" -rules="$work/rules" -change-log="$work/log" -ack-file="$work/ack" -o big_writes \
    "$work/b" -- env SYNC=EXTRA ROWS="$rows" sh "$sqlite/workload.sh" >/dev/null 2>&1
logged=$(seconds "$start")
echo
echo "Recording: plain run $(printf %.2f "$plain") s, recorded $(printf %.2f "$logged") s" \
     "(x$(echo "scale=2; $logged / $plain" | bc)); log $(stat -c %s "$work/log") bytes;" \
     "$(head -1 "$work/log-sizes" | sed 's/^tavrin-run: //')."

echo
echo "| verdict on lose states | -explore | -explore-rerun |"
echo "|---|---|---|"
verdict() {
    local mode=$1; shift
    rm -rf "$work/b" && mkdir "$work/b" && echo "old content" >"$work/b/data"
    "$run" $mode -explore-states=lose -jobs=2 -seed=1 "$@" >"$work/out" 2>/dev/null && echo pass ||
        echo "fail ($(grep -oE '[0-9]+ failed' "$work/out" | head -1))"
}
for case in "replace buggy" "replace fixed" "sqlite FULL" "sqlite EXTRA"; do
    set -- $case
    if [ "$1" = replace ]; then
        args=(-check="sh $replace/check.sh" "$work/b" -- sh "$replace/replace.sh" "$2")
    else
        args=(-check="sh $sqlite/check.sh" "$work/b" -- env SYNC="$2" ROWS=3 sh "$sqlite/workload.sh")
    fi
    echo "| $case | $(verdict -explore "${args[@]}") | $(verdict -explore-rerun "${args[@]}") |"
done
