#!/usr/bin/env bash
# Cross-builds the bridge and its tests for Debian armhf (the ARMv7 boards it runs on) and runs
# the armhf tests here under qemu user emulation. The test binaries and the bridge they start are
# armhf; the broker and the serial/TCP plumbing they start (mosquitto, socat) stay native.
# Usage: scripts/armhf.sh build            installs what is missing, builds into build-armhf
#        scripts/armhf.sh test [ctest args] builds, then runs the suite under emulation
# VELMORA_ARMHF_BUILD names another build folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELMORA_ARMHF_BUILD:-$top/build-armhf}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

build() {
  VELMORA_ARMHF=1 "$top/scripts/install-deps.sh"
  local start=$SECONDS
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$dir" >/dev/null
  echo "armhf: built in $((SECONDS - start)) s"
}

# The tests exec the bridge binary by path, so the kernel itself must hand armhf programs to qemu:
# binfmt_misc with the qemu-arm entry of qemu-user-static (registered with the F flag, so it also
# works inside a chroot).
register_binfmt() {
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if ! grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-arm 2>/dev/null; then
    $sudo update-binfmts --enable qemu-arm
  fi
  if ! "$dir/velmora" -h >/dev/null 2>&1; then
    echo "armhf: $dir/velmora does not run under emulation (binfmt_misc qemu-arm)" >&2
    return 1
  fi
}

run_tests() {
  register_binfmt
  local start=$SECONDS status=0
  # Everything runs several times slower under emulation; ctest's limit per binary is raised,
  # the tests' own waits are what they are. The browser tests are left to the native stage:
  # they check the page and its script, which are the same bytes on every architecture, and
  # their click time-outs do not allow for an emulated server. The soak runs natively twice
  # (plain and sanitized); its settle limits are set for real hardware speed.
  (cd "$dir" && ctest -j "$(nproc)" --output-on-failure --timeout 1800 -LE 'browser|soak' "$@") || status=$?
  echo "armhf: tests ran in $((SECONDS - start)) s"
  return $status
}

case "${1:-}" in
  build) build ;;
  test) shift; build; run_tests "$@" ;;
  *) echo "usage: $0 build | test [ctest args]" >&2; exit 2 ;;
esac
