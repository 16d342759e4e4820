#!/usr/bin/env bash
# Builds the Debian package of the bridge: /usr/bin/velmora (stripped), the systemd unit, the
# settings file /etc/default/velmora and the maintainer scripts from packaging/.
# Usage: scripts/package.sh [amd64] [armhf]     (no argument: both)
# The packages land in build-pkg/velmora_<version>_<arch>.deb. The host's own architecture is
# built natively in build-pkg/<arch>; armhf on another host is cross-built in build-armhf, the
# folder scripts/armhf.sh uses, with the same options, so the two share one build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${VELMORA_PKG_OUT:-$top/build-pkg}
version=$(sed -n 's/.*kAPIVersion = "\([^"]*\)".*/\1/p' "$top/api/api.h")
maintainer=${VELMORA_MAINTAINER:-Velmora maintainers <root@localhost>}
native=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "package: no version in api/api.h" >&2; exit 1; }

build_binary() {  # build_binary ARCH -> prints the path of the built binary
  local arch=$1 dir
  if [ "$arch" = "$native" ]; then
    "$top/scripts/install-deps.sh" >&2
    dir="$out/$arch"
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF >/dev/null
  elif [ "$arch" = "armhf" ]; then
    VELMORA_ARMHF=1 "$top/scripts/install-deps.sh" >&2
    dir=${VELMORA_ARMHF_BUILD:-$top/build-armhf}
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  else
    echo "package: cannot build $arch on $native" >&2
    return 1
  fi
  ninja -C "$dir" velmora >/dev/null
  echo "$dir/velmora"
}

strip_tool() {  # strip_tool ARCH
  if [ "$1" = "$native" ]; then echo strip; else echo "$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_TYPE 2>/dev/null)-strip"; fi
}

# The library dependencies as dpkg-shlibdeps finds them (it wants a debian/control beside it).
shlib_depends() {  # shlib_depends ARCH BINARY
  local work
  work=$(mktemp -d)
  mkdir "$work/debian"
  printf 'Source: velmora\n\nPackage: velmora\nArchitecture: any\n' >"$work/debian/control"
  (cd "$work" && DEB_HOST_ARCH=$1 dpkg-shlibdeps -O -e "$2" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
  rm -rf "$work"
}

package() {  # package ARCH
  local arch=$1 bin root deb depends
  bin=$(build_binary "$arch")
  root="$out/root-$arch"
  rm -rf "$root"
  install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" "$root/etc/default" \
    "$root/usr/share/doc/velmora"
  install -m 0755 "$bin" "$root/usr/bin/velmora"
  "$(strip_tool "$arch")" --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/velmora"
  install -m 0644 "$top/packaging/velmora.service" "$root/lib/systemd/system/velmora.service"
  install -m 0644 "$top/packaging/default" "$root/etc/default/velmora"
  install -m 0644 "$top/README.md" "$root/usr/share/doc/velmora/README.md"
  install -m 0755 "$top/packaging/postinst" "$top/packaging/prerm" "$top/packaging/postrm" "$root/DEBIAN/"
  echo /etc/default/velmora >"$root/DEBIAN/conffiles"
  depends=$(shlib_depends "$arch" "$root/usr/bin/velmora")
  [ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; return 1; }
  cat >"$root/DEBIAN/control" <<CONTROL
Package: velmora
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends, adduser
Section: net
Priority: optional
Description: Modbus to MQTT bridge with a web interface
 Polls Modbus slaves over a serial line (RTU), Modbus TCP or RTU over TCP,
 publishes the decoded values to an MQTT broker, writes commands back to the
 devices and is set up through the Russian-language web page it serves itself.
 Runs as the velmora system service; the configuration lives in
 /var/lib/velmora.
CONTROL
  (cd "$root" && find usr lib etc -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  deb="$out/velmora_${version}_${arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb"
}

arches=("$@")
[ "${#arches[@]}" -gt 0 ] || arches=(amd64 armhf)
mkdir -p "$out"
for arch in "${arches[@]}"; do
  package "$arch"
done
