#!/usr/bin/env bash
# Whole-process figures of the HTTP API: requests per second of GET /api/status with 2,000
# parameters and of a small POST, measured with wrk against the real binary, and the CPU cost
# of one open status stream. Usage: bench/api_bench.sh [build folder] (default build-api).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-api}
BIN=$BUILD/velmora
DURATION=${DURATION:-10}
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# shellcheck disable=SC2046
c++ -O2 -std=c++17 "$ROOT/bench/api_slave.cpp" -o "$WORK/slave" $(pkg-config --cflags --libs libmodbus)
"$WORK/slave" >"$WORK/slave.out" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^port ' "$WORK/slave.out" && break; sleep 0.05; done
SLAVE_PORT=$(awk '/^port /{print $2}' "$WORK/slave.out")

PORT=$(free_port)
URL=http://127.0.0.1:$PORT
"$BIN" -addr "127.0.0.1:$PORT" -db "$WORK/v.db" -libdb "$WORK/l.db" 2>"$WORK/bridge.log" &
BRIDGE=$!
PIDS+=($BRIDGE)
for _ in $(seq 200); do curl -sf "$URL/api/version" >/dev/null && break; sleep 0.05; done

# 100 devices x 20 parameters on one gateway, each read once an hour: 2,000 status entries and
# next to no polling while measuring.
curl -sf -X POST "$URL/api/gateways" -d "{\"name\":\"bench\",\"connType\":\"tcpnative\",\"host\":\"127.0.0.1\",\"port\":$SLAVE_PORT,\"gapMs\":-1,\"enabled\":false}" >/dev/null
PARAMS=$(python3 -c 'import json; print(json.dumps([{"pkey":"p%d"%i,"address":i,"enabled":True,"scale":0.1} for i in range(20)]))')
for d in $(seq 1 100); do
  curl -sf -X POST "$URL/api/devices" -d "{\"gatewayId\":1,\"name\":\"dev$d\",\"slaveId\":$d,\"enabled\":true,\"pollSeconds\":3600,\"params\":$PARAMS}" >/dev/null
done
curl -sf -X PUT "$URL/api/gateways/1" -d "{\"name\":\"bench\",\"connType\":\"tcpnative\",\"host\":\"127.0.0.1\",\"port\":$SLAVE_PORT,\"gapMs\":-1,\"enabled\":true}" >/dev/null
for _ in $(seq 600); do
  n=$(curl -sf "$URL/api/status" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["params"]))')
  [ "$n" -ge 2000 ] && break
  sleep 0.1
done
SIZE=$(curl -sf "$URL/api/status" | wc -c)
echo "status object: $n parameters, $SIZE bytes"

echo "== GET /api/status, one connection, wrk -t1 -c1 -d${DURATION}s"
wrk -t1 -c1 -d"${DURATION}s" --latency "$URL/api/status" | grep -E "Requests/sec|Latency|50%|99%"
echo "== GET /api/status, wrk -t2 -c4 -d${DURATION}s"
wrk -t2 -c4 -d"${DURATION}s" --latency "$URL/api/status" | grep -E 'Requests/sec|Latency|50%|99%'

cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name":"x"}'
wrk.headers["Content-Type"] = "application/json"
LUA
# Renaming is a small write that leaves the runners alone; creating a gateway also reloads one.
cat >"$WORK/rename.lua" <<'LUA'
wrk.method = "PUT"
wrk.body = '{"name":"renamed"}'
LUA

cpu_ticks() { awk '{print $14 + $15}' "/proc/$BRIDGE/stat"; }
HZ=$(getconf CLK_TCK)
measure_cpu() {
  local before after
  before=$(cpu_ticks)
  sleep "$1"
  after=$(cpu_ticks)
  python3 -c "print('%.2f%% of one core' % (100.0 * ($after - $before) / $HZ / $1))"
}
echo "== CPU of the bridge over 30 s without a stream"
measure_cpu 30
curl -sN "$URL/api/stream" >/dev/null &
STREAM=$!
PIDS+=($STREAM)
sleep 1
echo "== CPU of the bridge over 30 s with one open status stream"
measure_cpu 30
kill $STREAM

echo "== PUT /api/devices/1/rename, wrk -t2 -c4 -d${DURATION}s"
wrk -t2 -c4 -d"${DURATION}s" --latency -s "$WORK/rename.lua" "$URL/api/devices/1/rename" | grep -E 'Requests/sec|Latency|50%|99%'
echo "== POST /api/gateways (small body), wrk -t2 -c4 -d${DURATION}s"
wrk -t2 -c4 -d"${DURATION}s" --latency -s "$WORK/post.lua" "$URL/api/gateways" | grep -E 'Requests/sec|Latency|50%|99%'
