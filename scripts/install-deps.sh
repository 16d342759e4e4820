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
  chromium
)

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

# Browser tests: playwright-core pinned by the lockfile, driving Debian's chromium.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$top/tests/browser/package.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm is missing (Node.js with npm is needed for the browser tests)" >&2
    exit 1
  fi
  if [ ! -d "$top/tests/browser/node_modules/playwright-core" ]; then
    (cd "$top/tests/browser" && npm ci --silent --no-audit --no-fund >/dev/null)
  fi
fi
