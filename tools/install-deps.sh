#!/usr/bin/env bash
# Installs what the build and the tests need, and builds libbzip2 for both MinGW targets.
# Idempotent: it only acts on what is missing. On Debian 12 as root it installs with apt-get;
# elsewhere it names what is missing and stops.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/build/deps"

# Debian packages, with a command or file that shows each is present.
packages=(
  "g++-mingw-w64-i686-posix:/usr/bin/i686-w64-mingw32-g++-posix"
  "g++-mingw-w64-x86-64-posix:/usr/bin/x86_64-w64-mingw32-g++-posix"
  "libz-mingw-w64-dev:/usr/x86_64-w64-mingw32/lib/libz.a"
  "zlib1g-dev:/usr/include/zlib.h"
  "libbz2-dev:/usr/include/bzlib.h"
  "googletest:/usr/src/googletest/CMakeLists.txt"
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "libgmock-dev:/usr/include/gmock/gmock.h"
  "libbenchmark-dev:/usr/include/benchmark/benchmark.h"
  "libcli11-dev:/usr/include/CLI/CLI.hpp"
  "wine:/usr/bin/wine"
  "wine64:/usr/lib/wine/wine64"
  "wine32:i386:/usr/lib/wine/wine"
  "xvfb:/usr/bin/Xvfb"
  "xauth:/usr/bin/xauth"
  "genisoimage:/usr/bin/genisoimage"
  "xorriso:/usr/bin/xorriso"
  "cmake:/usr/bin/cmake"
  "ninja-build:/usr/bin/ninja"
  "g++:/usr/bin/g++"
  "clang:/usr/bin/clang++"
  "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a"
  "dpkg-dev:/usr/bin/dpkg-source"
  "make:/usr/bin/make"
  "python3:/usr/bin/python3"
  "zip:/usr/bin/zip"
  "unzip:/usr/bin/unzip"
  "lintian:/usr/bin/lintian"
  "xdotool:/usr/bin/xdotool"
  "x11-utils:/usr/bin/xwininfo"
  "imagemagick:/usr/bin/import"
)

missing=()
for entry in "${packages[@]}"; do
  pkg=${entry%:*}
  probe=${entry##*:}
  [ -e "$probe" ] || missing+=("$pkg")
done

is_debian12_root() {
  [ "$(id -u)" = 0 ] && [ -r /etc/debian_version ] && grep -q '^12\.' /etc/debian_version
}

add_source_entries() {
  # apt-get source needs deb-src lines for the mirrors the machine already uses.
  local list=/etc/apt/sources.list.d/spindle-deb-src.sources
  [ -e "$list" ] && return 0
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$list"
  elif grep -q '^deb ' /etc/apt/sources.list 2>/dev/null; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${list%.sources}.list"
    touch "$list"
  fi
  apt_updated=0
}

# Several checkouts may set up at once: apt waits for the others' lock instead of failing.
apt_wait=(-o DPkg::Lock::Timeout=600)
apt_updated=0
apt_update_once() {
  if [ "$apt_updated" = 0 ]; then
    apt-get "${apt_wait[@]}" update -q
    apt_updated=1
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  if ! is_debian12_root; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: install them (Debian 12 names; wine32 is of architecture i386), then run again." >&2
    exit 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt_update_once
  DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# libbzip2 is not packaged for MinGW: build Debian's bzip2 source for both targets.
build_bzip2() {
  local triple=$1
  local out="$deps/$triple"
  [ -f "$out/lib/libbz2.a" ] && [ -f "$out/include/bzlib.h" ] && return 0
  local src
  src=$(find "$deps/src" -maxdepth 1 -type d -name 'bzip2-*' 2>/dev/null | head -n 1 || true)
  if [ -z "$src" ]; then
    if ! is_debian12_root; then
      echo "install-deps: need the Debian bzip2 source package in $deps/src (apt-get source bzip2)" >&2
      exit 1
    fi
    add_source_entries
    apt_update_once
    mkdir -p "$deps/src"
    (cd "$deps/src" && apt-get source -q bzip2)
    src=$(find "$deps/src" -maxdepth 1 -type d -name 'bzip2-*' | head -n 1)
  fi
  local work="$deps/obj/$triple"
  rm -rf "$work" && mkdir -p "$work" "$out/lib" "$out/include"
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$triple-gcc-posix" -O2 -D_FILE_OFFSET_BITS=64 -c "$src/$f.c" -o "$work/$f.o"
  done
  "$triple-ar" rcs "$out/lib/libbz2.a" "$work"/*.o
  cp "$src/bzlib.h" "$out/include/bzlib.h"
  echo "install-deps: built libbz2 for $triple"
}
build_bzip2 i686-w64-mingw32
build_bzip2 x86_64-w64-mingw32
