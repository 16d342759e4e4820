#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 and runs each one for a bounded time from its seed
# corpus (<folder>/fuzz_corpus/<target>/). Usage: scripts/fuzz.sh [seconds per target]
# clang 16 with libstdc++ 12 leaves <expected> empty because clang reports an older concepts
# level than the header asks for, although it implements what std::expected needs; the flag
# below tells the header so.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
dir="$top/build-fuzz"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF >/dev/null
targets=$(cd "$dir" && ninja -t targets all | sed -n 's/^\([a-z0-9_]*_fuzz\): .*/\1/p' | grep -v '^cmake_' | sort -u)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
ninja -C "$dir" $targets >/dev/null
status=0
for t in $targets; do
  bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -1)
  corpus=$(find "$top" -path "$top/build*" -prune -o -type d -path "*/fuzz_corpus/$t" -print | head -1)
  work=$(mktemp -d)
  [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$work" >"$work.log" 2>&1; then
    tail -40 "$work.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$work.log" || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status
