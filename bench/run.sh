#!/usr/bin/env bash
# Runs every benchmark binary, pinned to one CPU, after each bench/<name>/
# prepare.sh has made its input files (once) under BUILD/bench-data, then the
# whole-process table (bench/process) and the bombs.
# Usage: bench/run.sh BUILD_DIR [FILTER]
set -euo pipefail
build=$1
filter=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
data="$build/bench-data"
mkdir -p "$data"
for prep in "$here"/*/prepare.sh; do
  [ -x "$prep" ] || continue
  name=$(basename "$(dirname "$prep")")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  mkdir -p "$data/$name"
  "$prep" "$data/$name" "$build"
done
pin=""
command -v taskset >/dev/null 2>&1 && pin="taskset -c 1"
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b"); name=${name#bench_}
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  echo "== bench $name"
  RS_BENCH_DATA="$data/$name" $pin "$b" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$build/bench-$name.json" --benchmark_out_format=json
  echo "== ratios $name (medians)"
  python3 "$here/ratios.py" "$build/bench-$name.json"
done
if [ -z "$filter" ] || [[ "process" == *"$filter"* ]]; then
  echo "== process: whole rsimg processes against the reference tools (ratio: their time over ours)"
  python3 "$here/process/process.py" --rsimg "$build/bin/rsimg" --data "$data/process" \
    --json "$build/bench-process.json"
fi
if [ -z "$filter" ] || [[ "bombs" == *"$filter"* ]]; then
  echo "== bombs: peak memory of rsimg check on hostile files (ratio to a 300 MB budget)"
  python3 "$here/bombs/bombs.py" "$build/bin/rsimg" "$data/bombs"
fi
