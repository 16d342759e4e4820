#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: quiet when everything is present; runs apt-get update only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang-16 libclang-rt-16-dev
  libsqlite3-dev sqlite3
  libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmodbus-dev socat mosquitto mosquitto-clients
  curl procps psmisc wrk
  chromium fonts-noto-color-emoji
  # The access password's Argon2id hash and random tokens.
  libsodium-dev
  # Readiness and watchdog for systemd (sd_notify); promtool and a Prometheus server for the metrics test.
  libsystemd-dev prometheus
)

# The ARMv7 cross-build (scripts/armhf.sh) and the package test (tests/package/): a cross compiler,
# the libraries as armhf packages, qemu user emulation to run the armhf tests here, debootstrap for
# a throw-away root. Only on request, because it adds a foreign architecture to the machine.
if [ "${VELMORA_ARMHF:-0}" = "1" ]; then
  packages+=(
    crossbuild-essential-armhf qemu-user-static binfmt-support debootstrap
    libsqlite3-dev:armhf libpaho-mqttpp-dev:armhf libpaho-mqtt-dev:armhf libssl-dev:armhf
    libcpp-httplib-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libmodbus-dev:armhf
    libsodium-dev:armhf
    libsystemd-dev:armhf
  )
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    [ "$(id -u)" -eq 0 ] && dpkg --add-architecture armhf || sudo dpkg --add-architecture armhf
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The system mosquitto service is not needed: tests start their own brokers on free ports.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  systemctl stop mosquitto >/dev/null 2>&1 || true
fi
# Nor the system Prometheus: the metrics test starts its own on a free loopback port.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet prometheus 2>/dev/null; then
  systemctl stop prometheus >/dev/null 2>&1 || true
fi

# Browser tests: playwright-core (driving Debian's chromium) and axe-core (the accessibility
# checks), both pinned by the lockfile; a copy that lacks either is brought up to the lockfile.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$top/tests/browser/package.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm is missing (Node.js with npm is needed for the browser tests)" >&2
    exit 1
  fi
  if [ ! -d "$top/tests/browser/node_modules/playwright-core" ] || [ ! -f "$top/tests/browser/node_modules/axe-core/axe.min.js" ]; then
    (cd "$top/tests/browser" && npm ci --silent --no-audit --no-fund >/dev/null)
  fi
fi
