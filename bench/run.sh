#!/usr/bin/env bash
# Runs every benchmark binary, pinned to one CPU, after each bench/<name>/
# prepare.sh has made its input files (once) under BUILD/bench-data, then the
# whole-process table (bench/process) and the bombs.
# Usage: bench/run.sh BUILD_DIR [FILTER]
# The CPU: RS_BENCH_CPU when set (a CPU number or a taskset list), else one
# CPU of the affinity mask the script was started with (the second one when
# it allows several, keeping off CPU 0 and its interrupts). The host bench's
# batches of 2, 4 and 8 jobs run on up to eight CPUs of that mask
# (RS_BENCH_BATCH_CPUS), in RS_BENCH_BATCH_ROUNDS rounds when set.
# Each benchmark runs RS_BENCH_REPETITIONS times (25) for at least
# RS_BENCH_MIN_TIME seconds (0.1), the runs of all benchmarks of a program
# interleaved at random, so that load from outside falls on ours and the
# peer alike; the ratios are of the medians. Many short runs give steadier
# medians than a few long ones on a machine others use too.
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
# The CPUs this process may run on, one number a line.
allowed_cpus() {
  local list
  list=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//') || return 0
  local part
  for part in ${list//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
pin=()
if command -v taskset >/dev/null 2>&1; then
  mapfile -t cpus < <(allowed_cpus)
  if [ -n "${RS_BENCH_CPU:-}" ]; then
    pin=(taskset -c "$RS_BENCH_CPU")
  elif [ ${#cpus[@]} -gt 1 ]; then
    pin=(taskset -c "${cpus[1]}")
  elif [ ${#cpus[@]} -eq 1 ]; then
    pin=(taskset -c "${cpus[0]}")
  fi
  if [ -z "${RS_BENCH_BATCH_CPUS:-}" ] && [ ${#cpus[@]} -gt 0 ]; then
    batch=("${cpus[@]:0:8}")
    RS_BENCH_BATCH_CPUS=$(IFS=,; echo "${batch[*]}")
    export RS_BENCH_BATCH_CPUS
  fi
  echo "== pinned to CPU ${pin[2]:-?} (batch CPUs ${RS_BENCH_BATCH_CPUS:-0-3})"
fi
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b"); name=${name#bench_}
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  echo "== bench $name"
  RS_BENCH_DATA="$data/$name" "${pin[@]}" "$b" --benchmark_repetitions="${RS_BENCH_REPETITIONS:-25}" \
    --benchmark_min_time="${RS_BENCH_MIN_TIME:-0.1}" \
    --benchmark_enable_random_interleaving=true \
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
