#!/usr/bin/env bash
# The main job: the project's own host loads each plug-in by path, reports its identity and
# drives its device as the emulator does, natively and, for both Windows builds, under Wine.
# The CD/DVD drives are given a small ISO 9660 disc made here with genisoimage.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
plugins="spindle emptytray quietlink blankbay"
demo="$top/build/demo"

rm -rf "$demo" && mkdir -p "$demo/disc" "$demo/run"
printf 'Spindle demo disc\n' >"$demo/disc/README.TXT"
head -c 300000 /dev/zero | tr '\0' 'S' >"$demo/disc/DATA.BIN"
genisoimage -quiet -V SPINDLE_DEMO -o "$demo/disc.iso" "$demo/disc"

cd "$demo/run"
echo "== native host, native plug-ins"
args=()
for p in $plugins; do args+=("$top/build/native/plugins/$p.so"); done
"$top/build/native/bin/host" --image "$demo/disc.iso" "${args[@]}"

winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
for preset in win32 win64; do
  echo "== $preset host under Wine, $preset plug-ins"
  args=()
  for p in $plugins; do args+=("$(winpath "$top/build/$preset/plugins/$p.dll")"); done
  "$top/tools/wine-run.sh" "$top/build/$preset/bin/host.exe" --image "$(winpath "$demo/disc.iso")" "${args[@]}"
done
