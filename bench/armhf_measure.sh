#!/usr/bin/env bash
# Figures of the armhf build, measured on this machine under qemu user emulation:
#   - size of the stripped binary;
#   - resident memory of the bridge idle (fresh databases, no gateways) and with 100 devices x 20
#     parameters polled from a native Modbus TCP slave, publishing to a native mosquitto, without
#     and with 4 open status streams;
#   - guest instructions per poll, counted (not timed) from qemu's execution log.
# Resident memory counts only the guest's pages (the ARM program, its heap, stacks and the
# libraries it loaded, all below 4 GiB in qemu's address space), not qemu's own memory and
# translation cache, which a board does not have. Prints a Markdown table.
# Usage: bench/armhf_measure.sh [build folder]   (default build-armhf, made by scripts/armhf.sh build)
# Needs binfmt qemu-arm (scripts/armhf.sh test registers it), mosquitto, sqlite3, curl, gcc and
# libmodbus-dev. Takes a few minutes, most of it under qemu's execution log (several GB of disk).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-$top/build-armhf}" && pwd)
bin="$dir/velmora"
work=$(mktemp -d "$dir/measure.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
die() { echo "armhf_measure: $*" >&2; exit 1; }
wait_for() {  # wait_for TENTHS COMMAND...: polls the command until it succeeds, bounded
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# Guest pages: qemu-arm keeps the 32-bit guest's address space below 4 GiB of its own.
guest_rss_kb() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { split($1, r, "-"); guest = length(r[1]) <= 8 }
       guest && /^Rss:/ { kb += $2 } END { print kb + 0 }' "/proc/$1/smaps"
}
host_rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
polls() { awk '{ print $1 + 0 }' "$work/polls" 2>/dev/null || echo 0; }
polls_at_least() { [ "$(polls)" -ge "$1" ]; }

# Native helpers: the Modbus slave and the broker.
gcc -O2 -o "$work/slave" "$top/bench/armhf_slave.c" $(pkg-config --cflags --libs libmodbus)
"$work/slave" "$work/polls" >"$work/slave.out" &
slave_pid=$!
pids+=("$slave_pid")
disown  # killed at the end without a job report
wait_for 50 grep -q '^port ' "$work/slave.out" || die "slave did not start"
slave_port=$(awk '/^port /{ print $2 }' "$work/slave.out")
broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
disown

bridge_pid=""
bridge_url=""
start_bridge() {  # start_bridge DATA_DIR [VAR=value...]: the armhf binary, through binfmt
  local data=$1; shift
  local port
  port=$(free_port)
  bridge_url="http://127.0.0.1:$port"
  env "$@" "$bin" -addr "127.0.0.1:$port" -db "$data/velmora.db" -libdb "$data/library.db" \
    2>>"$data/bridge.log" &
  bridge_pid=$!
  pids+=("$bridge_pid")
  wait_for 6000 curl -sf -o /dev/null "$bridge_url/api/version" || die "bridge did not answer"
}
stop_bridge() {
  kill -TERM "$bridge_pid"
  wait "$bridge_pid" || true
}

# configure DATA_DIR GATEWAYS DEVICES_PER_GATEWAY GAP_MS POLL_SECONDS: writes the configuration
# straight into the database the bridge made on its first start (20 parameters per device:
# 12 uint16, 4 float32, 2 scaled int16 input registers, 2 coils), broker enabled.
configure() {
  local data=$1 gateways=$2 per=$3 gap=$4 poll=$5
  {
    echo "BEGIN;"
    echo "UPDATE mqtt_config SET host='127.0.0.1', port=$broker_port, base_topic='velmora', enabled=1 WHERE id=1;"
    for g in $(seq "$gateways"); do
      echo "INSERT INTO gateways(id,name,host,port,conn_type,gap_ms,timeout_ms,enabled) VALUES($g,'gw$g','127.0.0.1',$slave_port,'tcpnative',$gap,1000,1);"
      for d in $(seq "$per"); do
        local id=$(((g - 1) * per + d))
        echo "INSERT INTO devices(id,gateway_id,name,slave_id,poll_seconds,mqtt_prefix,sort) VALUES($id,$g,'dev$id',$d,$poll,'dev$id',$id);"
        for p in $(seq 12); do
          echo "INSERT INTO parameters(device_id,pkey,name,reg_type,address,data_type,sort) VALUES($id,'u$p','u$p','holding',$((p - 1)),'uint16',$p);"
        done
        for p in $(seq 4); do
          echo "INSERT INTO parameters(device_id,pkey,name,reg_type,address,quantity,data_type,sort) VALUES($id,'f$p','f$p','holding',$((100 + 2 * p)),2,'float32',$((12 + p)));"
        done
        for p in 1 2; do
          echo "INSERT INTO parameters(device_id,pkey,name,reg_type,address,data_type,scale,sort) VALUES($id,'t$p','t$p','input',$p,'int16',0.1,$((16 + p)));"
          echo "INSERT INTO parameters(device_id,pkey,name,reg_type,address,data_type,widget,sort) VALUES($id,'c$p','c$p','coil',$p,'uint16','toggle',$((18 + p)));"
        done
      done
    done
    echo "COMMIT;"
  } | sqlite3 "$data/velmora.db"
}

fresh_data() {  # fresh_data NAME: a folder with both database files made by one start of the bridge
  local data="$work/$1"
  mkdir -p "$data"
  start_bridge "$data"
  stop_bridge
  echo "$data"
}

echo "armhf_measure: $bin" >&2

# 1. Size.
cp "$bin" "$work/velmora.stripped"
arm-linux-gnueabihf-strip --strip-unneeded --remove-section=.comment --remove-section=.note "$work/velmora.stripped"
size_bytes=$(stat -c %s "$work/velmora.stripped")
read -r text data bss _ < <(arm-linux-gnueabihf-size "$work/velmora.stripped" | tail -1)

# 2. Idle: no gateways; the first start seeds the template library.
idle=$(fresh_data idle)
start_bridge "$idle"
wait_for 100 false || true  # let the start-up settle for 10 s
idle_guest=$(guest_rss_kb "$bridge_pid")
idle_host=$(host_rss_kb "$bridge_pid")
stop_bridge

# 3. 100 devices x 20 parameters on 10 TCP gateways, default gap (50 ms) and period (5 s).
big=$(fresh_data big)
configure "$big" 10 10 50 5
before=$(polls)
start_bridge "$big"
# Every parameter read at least twice: the connection round and one period later.
wait_for 6000 polls_at_least $((before + 4000)) || die "the 2000 parameters were not polled twice"
big_guest=$(guest_rss_kb "$bridge_pid")
big_host=$(host_rss_kb "$bridge_pid")
for _ in 1 2 3 4; do
  curl -sN "$bridge_url/api/stream" >/dev/null 2>&1 &
  pids+=($!)
  disown
done
before=$(polls)
wait_for 6000 polls_at_least $((before + 2000)) || die "polling stalled with the streams open"
streams_guest=$(guest_rss_kb "$bridge_pid")
streams_host=$(host_rss_kb "$bridge_pid")
status_bytes=$(curl -sf "$bridge_url/api/status" | wc -c)
stop_bridge

# 4. Instructions per poll: one gateway, one device of 20 parameters polled back to back (period
# and gap -1), everything executed logged by qemu. Each window starts after a warm-up so that
# the code of a poll is translated already; windows are cut at log offsets.
count=$(fresh_data count)
configure "$count" 1 1 -1 -1
log="$work/qemu.log"
start_bridge "$count" QEMU_LOG=in_asm,exec,nochain "QEMU_LOG_FILENAME=$log"
window() {  # window POLLS -> prints "instructions polls"
  local p0 p1 o0 o1
  before=$(polls)
  wait_for 3000 polls_at_least $((before + 40)) || die "no polling under the execution log"
  o0=$(stat -c %s "$log"); p0=$(polls)
  wait_for 6000 polls_at_least $((p0 + $1)) || die "polling stalled under the execution log"
  o1=$(stat -c %s "$log"); p1=$(polls)
  echo "$(python3 "$top/bench/armhf_count.py" "$log" "$o0" "$o1") $((p1 - p0))"
}
read -r steady_insns steady_polls < <(window 400)
kill -USR1 "$slave_pid"  # from now on every answer carries new values: every poll publishes
read -r change_insns change_polls < <(window 400)
stop_bridge

cat <<TABLE
| What | armhf figure |
|---|---|
| stripped binary | $size_bytes bytes (text $text, data $data, bss $bss) |
| resident, idle (no gateways) | $idle_guest kB guest ($idle_host kB with qemu) |
| resident, 100 devices x 20 parameters, 10 TCP gateways | $big_guest kB guest ($big_host kB with qemu) |
| same, with 4 open /api/stream | $streams_guest kB guest ($streams_host kB with qemu); GET /api/status $status_bytes bytes |
| instructions per poll, value unchanged (no publish) | $((steady_insns / steady_polls)) ($steady_insns over $steady_polls polls) |
| instructions per poll, value changed (publish) | $((change_insns / change_polls)) ($change_insns over $change_polls polls) |
TABLE
