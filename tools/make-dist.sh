#!/usr/bin/env bash
# Writes the release files into build/dist from the native, win32 and win64 builds:
#   spindle-VERSION-win32.zip, spindle-VERSION-win64.zip  the DLLs of that bitness, spindle.exe
#       when that build has one, README.txt and the licence texts of what is linked in statically
#   spindle_VERSION_amd64.deb  the tool in /usr/bin, the plug-ins in /usr/lib/spindle, the man page
#   SHA256SUMS                 over the three
# VERSION is the project() version; the three builds must agree on it. Files are staged in
# build/dist-stage. Timestamps are those of the last commit, so the same tree gives the same files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out="$top/build/dist"
stage="$top/build/dist-stage"
plugins=(spindle emptytray quietlink blankbay)
maintainer="Spindle developers <spindle@example.org>"

fail() {
  echo "make-dist: $*" >&2
  exit 1
}

version=
for preset in native win32 win64; do
  file="build/$preset/generated/VERSION"
  [ -f "$file" ] || fail "no $file: build the $preset preset first (make build)"
  v=$(cat "$file")
  [ -z "$version" ] || [ "$v" = "$version" ] || fail "build/$preset is of version $v, not $version: rebuild it"
  version=$v
done

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$epoch
# A zip entry's time is a local time: taken in UTC, the same tree gives the same zip anywhere.
export TZ=UTC
stamp() { find "$1" -exec touch -h -d "@$epoch" {} +; }
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }

umask 022
rm -rf "$out" "$stage"
mkdir -p "$out" "$stage"

# Licence texts of the libraries linked into the Windows files, as Debian ships them.
bzip2_copyright=/usr/share/doc/libbz2-dev/copyright
declare -A licences=(
  [zlib.txt]=/usr/share/doc/libz-mingw-w64/copyright
  [bzip2.txt]=$bzip2_copyright
  [gcc-runtime.txt]=/usr/share/doc/gcc-mingw-w64-base/copyright
  [mingw-w64-runtime.txt]=/usr/share/doc/mingw-w64-common/copyright
  [libdeflate.txt]=/usr/share/doc/libdeflate-dev/copyright
  [lz4.txt]=/usr/share/doc/liblz4-dev/copyright
  [liblzma.txt]=/usr/share/doc/liblzma-dev/copyright
  [libflac.txt]=/usr/share/doc/libflac-dev/copyright
  [libzstd.txt]=/usr/share/doc/libzstd-dev/copyright
)
# Linked into the tool alone: CLI11 and nlohmann-json (header-only), pugixml, libarchive.
declare -A tool_licences=(
  [cli11.txt]=/usr/share/doc/libcli11-dev/copyright
  [libarchive.txt]=/usr/share/doc/libarchive-dev/copyright
  [nlohmann-json.txt]=/usr/share/doc/nlohmann-json3-dev/copyright
  [pugixml.txt]=/usr/share/doc/libpugixml-dev/copyright
)
# What each licence text covers, as the zip's README.txt lists it.
declare -A licence_names=(
  [spindle.txt]="Spindle itself (MIT)"
  [zlib.txt]="zlib"
  [bzip2.txt]="libbzip2"
  [gcc-runtime.txt]="the GCC runtime and C++ library"
  [mingw-w64-runtime.txt]="the MinGW-w64 runtime and winpthreads"
  [libdeflate.txt]="libdeflate"
  [lz4.txt]="liblz4"
  [liblzma.txt]="liblzma (CHD images)"
  [libflac.txt]="libFLAC (CHD images)"
  [libzstd.txt]="libzstd (CHD images)"
  [cli11.txt]="CLI11 (spindle.exe)"
  [libarchive.txt]="libarchive (spindle.exe: dump sets in archives)"
  [nlohmann-json.txt]="nlohmann-json (spindle.exe)"
  [pugixml.txt]="pugixml (spindle.exe)"
)
cli11_copyright=${tool_licences[cli11.txt]}
json_copyright=${tool_licences[nlohmann-json.txt]}
for f in "${licences[@]}" "${tool_licences[@]}"; do
  [ -r "$f" ] || fail "missing $f (run tools/install-deps.sh)"
done

# --- Windows archives
for preset in win32 win64; do
  case $preset in
    win32) triple=i686-w64-mingw32 bits=32-bit ;;
    win64) triple=x86_64-w64-mingw32 bits=64-bit ;;
  esac
  name="spindle-$version-$preset"
  dir="$stage/$name"
  mkdir -p "$dir/licenses"
  for p in "${plugins[@]}"; do
    "$triple-strip" --strip-debug -o "$dir/$p.dll" "build/$preset/plugins/$p.dll"
  done
  exe="build/$preset/bin/spindle.exe"
  if [ -f "$exe" ]; then
    "$triple-strip" --strip-debug -o "$dir/spindle.exe" "$exe"
    tool_note="spindle.exe converts and inspects disc images from a command prompt, without the
emulator. It needs nothing beside it: put it in any folder."
    for l in "${!tool_licences[@]}"; do
      crlf "${tool_licences[$l]}" "$dir/licenses/$l"
    done
  else
    tool_note="This build has no spindle.exe yet; the tool is in the Linux package
(spindle_${version}_amd64.deb). Its commands:"
  fi
  for l in "${!licences[@]}"; do
    crlf "${licences[$l]}" "$dir/licenses/$l"
  done
  crlf LICENSE "$dir/licenses/spindle.txt"
  # The README lists the licence texts this zip holds, by file name.
  licence_list=$(cd "$dir/licenses" && for f in $(ls | LC_ALL=C sort); do
    printf '  licenses\\%-22s %s\n' "$f" "${licence_names[$f]}"
  done)
  VERSION=$version BITS=$bits TOOL_NOTE=$tool_note LICENCES=$licence_list python3 - tools/dist/README-windows.txt >"$dir/README.txt.lf" <<'EOF2'
import os, sys
text = open(sys.argv[1]).read()
for key in ("VERSION", "BITS", "TOOL_NOTE", "LICENCES"):
    text = text.replace("@" + key + "@", os.environ[key])
sys.stdout.write(text)
EOF2
  crlf "$dir/README.txt.lf" "$dir/README.txt"
  rm "$dir/README.txt.lf"
  stamp "$dir"
  (cd "$stage" && find "$name" -print | LC_ALL=C sort | zip -q -X -@ "$out/$name.zip")
done

# --- Debian package
root="$stage/deb/spindle_${version}_amd64"
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/lib/spindle" "$root/usr/share/man/man1" \
  "$root/usr/share/doc/spindle"
install -m 0755 build/native/bin/spindle "$root/usr/bin/spindle"
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/spindle"
for p in "${plugins[@]}"; do
  install -m 0644 "build/native/plugins/$p.so" "$root/usr/lib/spindle/$p.so"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/lib/spindle/$p.so"
done
gzip -9n <docs/spindle.1 >"$root/usr/share/man/man1/spindle.1.gz"
{
  cat tools/dist/copyright
  echo
  echo "Files: usr/bin/spindle"
  sed -n '/^Files: \*$/,/^$/{/^Copyright:/p}' "$cli11_copyright"
  sed -n '/^Files: \*$/,/^$/{/^Copyright:/p}' "$json_copyright" | sed 's/^Copyright:/          /'
  echo "License: BSD-3-clause and Expat"
  echo "Comment: the tool contains CLI11 (BSD-3-clause) and nlohmann-json (Expat), header-only"
  echo " libraries."
  echo
  # The licence paragraphs of their own copyright files.
  awk 'BEGIN { RS = ""; ORS = "\n\n" } /^License: BSD-3-clause\n/ { print; exit }' "$cli11_copyright"
  awk 'BEGIN { RS = ""; ORS = "\n" } /^License: Expat\n/ { print; exit }' "$json_copyright"
} >"$root/usr/share/doc/spindle/copyright"
chmod 0644 "$root/usr/share/doc/spindle/copyright"
changelog_date=$(date -u -R -d "@$epoch")
sed -e "s/@VERSION@/$version/g" -e "s/@MAINTAINER@/$maintainer/" -e "s/@DATE@/$changelog_date/" \
  tools/dist/changelog | gzip -9n >"$root/usr/share/doc/spindle/changelog.gz"

# Depends from the libraries the binaries need; dpkg-shlibdeps wants a debian/control to read.
shlib="$stage/shlibdeps"
mkdir -p "$shlib/debian"
printf 'Source: spindle\n\nPackage: spindle\nArchitecture: amd64\n' >"$shlib/debian/control"
depends=$(cd "$shlib" && dpkg-shlibdeps -O -e"$root/usr/bin/spindle" \
  $(for p in "${plugins[@]}"; do echo "-e$root/usr/lib/spindle/$p.so"; done) 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || fail "dpkg-shlibdeps found no dependencies"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@MAINTAINER@/$maintainer/" -e "s/@INSTALLED_SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" tools/dist/control >"$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -type d -exec chmod 0755 {} +
stamp "$root"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/spindle_${version}_amd64.deb" >/dev/null

(cd "$out" && sha256sum "spindle-$version-win32.zip" "spindle-$version-win64.zip" \
  "spindle_${version}_amd64.deb" >SHA256SUMS)
echo "make-dist: wrote build/dist:"
(cd "$out" && ls -l)
