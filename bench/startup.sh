#!/usr/bin/env bash
# Start-up to the first answered HTTP request, whole process, fresh database files each run.
# Prints every run and the median in milliseconds. Usage: bench/startup.sh [binary] [runs]
set -euo pipefail
bin=${1:-build/velmora}
runs=${2:-15}
times=()
for i in $(seq "$runs"); do
  dir=$(mktemp -d)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  start=$(date +%s%N)
  "$bin" -addr "127.0.0.1:$port" -db "$dir/v.db" -libdb "$dir/l.db" 2>"$dir/log" &
  pid=$!
  until curl -sf "http://127.0.0.1:$port/api/version" >/dev/null 2>&1; do sleep 0.002; done
  end=$(date +%s%N)
  kill -TERM "$pid"; wait "$pid" || true
  times+=($(( (end - start) / 1000 )))
  rm -rf "$dir"
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "runs %d, median %.1f ms, min %.1f ms, max %.1f ms\n", NR, a[int((NR+1)/2)]/1000, a[1]/1000, a[NR]/1000}'
