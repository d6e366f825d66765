#!/usr/bin/env bash
# The main job: the project's own host loads each plug-in by path, reports its identity and
# drives its device as the emulator does, natively and, for both Windows builds, under Wine.
# The CD/DVD drives are given a small ISO 9660 disc made here with genisoimage; the spindle
# tool compresses it into both containers, which the drive then serves as well.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
plugins="spindle emptytray quietlink blankbay"
demo="$top/build/demo"
tool="$top/build/native/bin/spindle"

rm -rf "$demo" && mkdir -p "$demo/disc" "$demo/run"
printf 'Spindle demo disc\n' >"$demo/disc/README.TXT"
{ yes 'a line of the demo disc' || true; } | head -c 600000 >"$demo/disc/DATA.TXT"
genisoimage -quiet -V SPINDLE_DEMO -o "$demo/disc.iso" "$demo/disc"
cd "$demo/run"
# The demo's drive keeps its settings in the demo's folder, not in the user's own.
export XDG_CONFIG_HOME="$demo/config"

echo "== spindle tool: the disc, compressed into Z V2 and BZ V2"
"$tool" compress --format z2 "$demo/disc.iso"
"$tool" compress --format bz2 "$demo/disc.iso"
"$tool" info "$demo/disc.iso" "$demo/disc.iso.Z2" "$demo/disc.iso.BZ2"
"$tool" verify "$demo/disc.iso" "$demo/disc.iso.BZ2"

echo "== native host, native plug-ins"
args=()
for p in $plugins; do args+=("$top/build/native/plugins/$p.so"); done
"$top/build/native/bin/host" --image "$demo/disc.iso" "${args[@]}"
echo "== native host, the drive serving the BZ V2 container"
"$top/build/native/bin/host" --image "$demo/disc.iso.BZ2" "$top/build/native/plugins/spindle.so"

winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
for preset in win32 win64; do
  echo "== $preset host under Wine, $preset plug-ins"
  args=()
  for p in $plugins; do args+=("$(winpath "$top/build/$preset/plugins/$p.dll")"); done
  "$top/tools/wine-run.sh" "$top/build/$preset/bin/host.exe" --image "$(winpath "$demo/disc.iso")" "${args[@]}"
  echo "== $preset host under Wine, the drive serving the Z V2 container"
  "$top/tools/wine-run.sh" "$top/build/$preset/bin/host.exe" --image "$(winpath "$demo/disc.iso.Z2")" \
    "$(winpath "$top/build/$preset/plugins/spindle.dll")"
done
