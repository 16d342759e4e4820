#!/usr/bin/env bash
# Installs what is missing, builds the bridge (Release) and starts it with its defaults:
# HTTP on :8080, velmora.db and library.db in the working directory. Extra options pass through,
# e.g. scripts/run.sh -addr :9090
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
ninja -C "$top/build-release" velmora >/dev/null
exec "$top/build-release/velmora" "$@"
