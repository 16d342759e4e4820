#!/usr/bin/env bash
# Installs the Debian package into a throw-away Debian root, starts the bridge there exactly as
# velmora.service would (its user and groups, state folder, umask, environment and command line
# read from the installed unit; systemd itself cannot be PID 1 in a chroot, so the unit file is
# checked with systemd-analyze verify instead), talks to it over HTTP, stops it with SIGTERM
# and purges the package.
# Usage: tests/package/package_test.sh [ARCH]        (default: this machine's architecture)
#   VELMORA_DEB=file.deb   test that package instead of building one with scripts/package.sh
# Needs root (debootstrap, chroot, mounts) and Debian's mirror. The bare root is cached outside
# the checkout, in ~/.cache/velmora/base-bookworm-systemd-<arch>.tar (minbase plus systemd, for
# systemd-analyze; VELMORA_PKG_CACHE names another folder), so only the first run on a machine
# pays for debootstrap, also when every run is a fresh clone.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
arch=${1:-$(dpkg --print-architecture)}
out=${VELMORA_PKG_OUT:-$top/build-pkg}
suite=bookworm
mirror=${VELMORA_MIRROR:-http://deb.debian.org/debian}
cache=${VELMORA_PKG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora}
base="$cache/base-$suite-systemd-$arch.tar"
unit=lib/systemd/system/velmora.service
pid=""
root=""
start=$SECONDS

say() { echo "package test: $*"; }
fail() { echo "package test: FAIL: $*" >&2; [ -n "$root" ] && [ -f "$root/velmora.log" ] && tail -20 "$root/velmora.log" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "package test: needs root (chroot, mount, debootstrap)" >&2; exit 1; }
mkdir -p "$out" "$cache"

deb=${VELMORA_DEB:-$("$top/scripts/package.sh" "$arch" | tail -1)}
[ -f "$deb" ] || fail "no package $deb"
version=$(dpkg-deb -f "$deb" Version)
say "testing $(basename "$deb")"

if [ ! -f "$base" ]; then
  say "making the bare $suite root for $arch (cached in $base)"
  work=$(mktemp -d "$cache/base.XXXXXX")
  if ! debootstrap --variant=minbase --include=systemd --arch="$arch" "$suite" "$work/root" "$mirror" >"$work/log" 2>&1; then
    tail -20 "$work/log" >&2
    rm -rf --one-file-system "$work"
    fail "debootstrap"
  fi
  tar -C "$work/root" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf --one-file-system "$work"
fi

root=$(mktemp -d "$out/chroot.XXXXXX")
cleanup() {
  [ -n "${listener:-}" ] && kill "$listener" 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  for m in dev proc; do
    if mountpoint -q "$root/$m"; then umount "$root/$m" || umount -l "$root/$m" || true; fi
  done
  # Never follows a mount that failed to come off into the machine's own /dev or /proc.
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
tar -C "$root" -xf "$base"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/velmora.deb"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

say "installing with apt (dependencies from $mirror)"
in_root apt-get update -qq >"$root/apt.log" 2>&1 || { cat "$root/apt.log" >&2; fail "apt-get update"; }
in_root apt-get install -y -qq --no-install-recommends /tmp/velmora.deb >>"$root/apt.log" 2>&1 ||
  { tail -30 "$root/apt.log" >&2; fail "apt-get install"; }
in_root dpkg-query -W -f='${Status}' velmora | grep -q 'install ok installed' || fail "not installed"

say "checking the user, the state folder and the unit"
pw=$(in_root getent passwd velmora) || fail "no user velmora"
IFS=: read -r _ _ uid _ _ home _ <<<"$pw"
[ "$uid" -lt 1000 ] || fail "velmora is not a system user (uid $uid)"
[ "$home" = /var/lib/velmora ] || fail "home of velmora is $home"
in_root id -nG velmora | tr ' ' '\n' | grep -qx dialout || fail "velmora is not in dialout"
# stat inside the root: the names are the root's, not this machine's.
owner() { in_root stat -c '%U:%G %a' "$1" 2>&1; }
[ "$(owner /var/lib/velmora)" = "velmora:velmora 700" ] || fail "state folder is $(owner /var/lib/velmora)"
[ -f "$root/$unit" ] || fail "no unit file"
verify=$(systemd-analyze verify --root="$root" velmora.service 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
enabled=$(in_root systemctl is-enabled velmora.service 2>&1) || true
[ "$enabled" = enabled ] || fail "the service is not enabled at boot: $enabled"
setting() { sed -n "s/^$1=//p" "$root/$unit" | tail -1; }
for want in "User=velmora" "SupplementaryGroups=dialout" "StateDirectory=velmora" \
            "WorkingDirectory=/var/lib/velmora" "Restart=on-failure" "Type=notify" "NotifyAccess=main"; do
  [ "$(setting "${want%%=*}")" = "${want#*=}" ] || fail "unit lacks $want"
done
watchdog=$(setting WatchdogSec)
[ -n "$watchdog" ] && [ "$watchdog" -gt 0 ] || fail "unit has no WatchdogSec"
stop_limit=$(setting TimeoutStopSec)
[ "$stop_limit" -gt 5 ] || fail "TimeoutStopSec=$stop_limit leaves the bridge no room for its 5 s"

say "starting the bridge as the unit would"
# systemd's side of sd_notify: a datagram socket the bridge is told of in NOTIFY_SOCKET, with a
# short WATCHDOG_USEC so the pings show within seconds. Every datagram goes to notify.log.
python3 - "$root/notify.sock" "$root/notify.log" <<'PY' &
import os, socket, sys, time
path, log = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
os.chmod(path, 0o666)
s.settimeout(1)
end = time.time() + 120
with open(log, "a", buffering=1) as out:
    while time.time() < end:
        try:
            out.write(s.recv(4096).decode(errors="replace").replace("\n", " ") + "\n")
        except socket.timeout:
            pass
PY
listener=$!
for _ in $(seq 50); do [ -S "$root/notify.sock" ] && break; sleep 0.1; done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/^VELMORA_ADDR=.*/VELMORA_ADDR=127.0.0.1:$port/" "$root/etc/default/velmora"
# Environment= first, then EnvironmentFile=, then ExecStart= with its ${VAR}s expanded, as
# systemd does; the shell, setpriv and the bridge replace each other, so $! is the bridge.
env_lines=$(sed -n 's/^Environment=//p' "$root/$unit")
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 /bin/sh -c '
  set -a; eval "$1"; . /etc/default/velmora; NOTIFY_SOCKET=/notify.sock; WATCHDOG_USEC=2000000; set +a
  cd "$2" && umask "$3" && eval "exec setpriv --reuid=$4 --regid=$5 --init-groups -- $6"' sh \
  "$env_lines" "$(setting WorkingDirectory)" "$(setting UMask)" "$(setting User)" "$(setting Group)" \
  "$(setting ExecStart)" >"$root/velmora.log" 2>&1 &
pid=$!

url="http://127.0.0.1:$port"
for _ in $(seq 600); do  # up to 60 s: the first start seeds the template library
  curl -sf "$url/api/version" -o "$root/version.json" && break
  kill -0 "$pid" 2>/dev/null || fail "the bridge ended during start-up"
  sleep 0.1
done
grep -q "\"version\":\"$version\"" "$root/version.json" 2>/dev/null || fail "GET /api/version: $(cat "$root/version.json" 2>/dev/null)"
curl -sf "$url/" -o "$root/index.html" || fail "GET / failed"
grep -qi '<html' "$root/index.html" || fail "GET / does not answer the page"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$url/api/gateways")" = 200 ] || fail "GET /api/gateways"
dialout=$(in_root getent group dialout | cut -d: -f3)
grep -E '^Groups:' "/proc/$pid/status" | grep -qw "$dialout" || fail "the bridge runs without dialout"
[ "$(stat -c %u "/proc/$pid")" = "$uid" ] || fail "the bridge runs as uid $(stat -c %u "/proc/$pid")"
for f in velmora.db library.db; do
  [ "$(owner "/var/lib/velmora/$f")" = "velmora:velmora 600" ] || fail "/var/lib/velmora/$f: $(owner "/var/lib/velmora/$f")"
done

say "waiting for READY=1 and the watchdog pings"
for _ in $(seq 100); do  # up to 10 s: the pings come every second
  [ "$(grep -c '^WATCHDOG=1' "$root/notify.log" 2>/dev/null)" -ge 2 ] && break
  sleep 0.1
done
grep -q '^READY=1' "$root/notify.log" 2>/dev/null || fail "the bridge never told READY=1: $(cat "$root/notify.log" 2>/dev/null)"
[ "$(grep -c '^WATCHDOG=1' "$root/notify.log")" -ge 2 ] || fail "fewer than two watchdog pings: $(cat "$root/notify.log")"
kill "$listener" 2>/dev/null || true

say "stopping with SIGTERM (the unit allows ${stop_limit} s)"
kill -TERM "$pid"
for _ in $(seq $((stop_limit * 10))); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running ${stop_limit} s after SIGTERM"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -q 'Завершение работы…' "$root/velmora.log" || fail "no shutdown line in the log"

say "purging"
in_root dpkg --purge velmora >>"$root/apt.log" 2>&1 || { tail -20 "$root/apt.log" >&2; fail "dpkg --purge"; }
for gone in usr/bin/velmora "$unit" etc/default/velmora var/lib/velmora \
            etc/systemd/system/multi-user.target.wants/velmora.service; do
  [ ! -e "$root/$gone" ] || fail "/$gone is left after purge"
done
say "ok ($((SECONDS - start)) s)"
