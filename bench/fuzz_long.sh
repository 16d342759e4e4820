#!/usr/bin/env bash
# Long fuzz runs: each libFuzzer target in turn for the given seconds, one process at a time,
# starting from its seed corpus and keeping what it grows in build-fuzz/long/<target>/. Crashes
# land in build-fuzz/long/crashes/. Prints executions, speed, coverage and corpus size per target.
# Usage: bench/fuzz_long.sh [seconds per target] (scripts/fuzz.sh builds the targets first)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-1800}
dir="$top/build-fuzz"
"$top/scripts/fuzz.sh" 1 >/dev/null  # builds the targets
mkdir -p "$dir/long/crashes"
for bin in $(find "$dir" -type f -name '*_fuzz' -perm -u+x | sort); do
  t=$(basename "$bin")
  work="$dir/long/$t"
  mkdir -p "$work"
  seeds=$(find "$top" -path "$top/build*" -prune -o -type d -path "*/fuzz_corpus/$t" -print | head -1)
  [ -n "$seeds" ] && cp -rn "$seeds"/. "$work"/
  log="$dir/long/$t.log"
  start=$SECONDS
  status=0
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/long/crashes/$t-" "$work" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  echo "$t: $((SECONDS - start)) s, $execs executions ($speed/s), $cov, corpus $(ls "$work" | wc -l) files, exit $status"
done
