#!/usr/bin/env bash
# Installs, builds and runs every test: the suite, the same suite under AddressSanitizer +
# UndefinedBehaviorSanitizer (all but the browser tests), the threaded tests under
# ThreadSanitizer, short fuzz runs, and the page script's unit tests; the browser tests run in the
# first suite. With VELMORA_ARMHF=1 (as in CI) also the armhf build and its tests under emulation
# and the package tests. Exits non-zero on any failure. Prints how long each stage took.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
# Compiler cache hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
failed=()

stage() {  # stage NAME COMMAND...
  local name=$1; shift
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

build() {  # build DIR [cmake-options...] [-- targets...]; on failure shows the end of the output
  local dir=$1; shift
  local options=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=("$@")
  mkdir -p "$dir"
  if ! { cmake -S "$top" -B "$dir" -G Ninja "${options[@]}" && ninja -C "$dir" "${targets[@]}"; } >"$dir/build.log" 2>&1; then
    grep -E 'error|Error' "$dir/build.log" | head -30
    tail -20 "$dir/build.log"
    return 1
  fi
}

suite() {  # suite DIR [ctest options...]; a folder whose build failed counts as failed
  local dir=$1; shift
  [ -x "$dir/velmora" ] || { echo "no build in $dir"; return 1; }
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900 --no-tests=error "$@")
}

stage "install" "$top/scripts/install-deps.sh"

# The page script's helpers under node's test runner, each test loading the pieces it needs (no
# build needed; the page itself is tested in the browser tests of the suite).
stage "web unit tests" node --test "$top"/web/app/*_test.mjs

stage "build" build "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "tests" suite "$top/build"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "build (asan+ubsan)" build "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
stage "tests (asan+ubsan)" suite "$top/build-asan" -LE browser

# paho's C library is not built with ThreadSanitizer, so its own locking is invisible to it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp"
stage "build (tsan)" build "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TSAN=ON -- \
  velmora runner_loop_test poller_read_test poller_write_test poller_manager_test api_stream_test api_concurrency_test \
  http_watcher_test
stage "tests (tsan)" suite "$top/build-tsan" -L threads

stage "fuzz" "$top/scripts/fuzz.sh" 20

# The board: the armhf build with its tests under emulation, then both Debian packages installed,
# started, stopped and purged in a throw-away root (needs root for chroot and mounts).
packages() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo "$top/tests/package/package_test.sh" "$(dpkg --print-architecture)" &&
    $sudo "$top/tests/package/package_test.sh" armhf
}
if [ "${VELMORA_ARMHF:-0}" = "1" ] && [ -x "$top/scripts/armhf.sh" ]; then
  stage "armhf" "$top/scripts/armhf.sh" test
  stage "packages" packages
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
