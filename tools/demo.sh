#!/usr/bin/env bash
# The main job: the project's own host loads each plug-in by path, reports its identity and
# drives its device as the emulator does, natively and, for both Windows builds, under Wine.
# The CD/DVD drives are given a small ISO 9660 disc made here with genisoimage; the spindle
# tool compresses it into Z V2, BZ V2 and CSO, which the drive then serves as well. The last
# line sums up what worked (or names the step that failed).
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

# step NAME COMMAND...: runs one step of the demo; the summary names the steps that worked.
worked=()
current=
step() {
  current=$1
  shift
  "$@"
  worked+=("$current")
  current=
}
summary() {
  local status=$?
  local list
  list=$(printf '%s, ' "${worked[@]}")
  list=${list%, }
  if [ -n "$current" ] || [ "$status" != 0 ]; then
    echo "make run: FAILED at \"${current:-setup}\" after ${#worked[@]} steps worked${list:+: $list}"
  else
    echo "make run: all ${#worked[@]} steps worked: $list"
  fi
}
trap summary EXIT
# The demo's drive keeps its settings in the demo's folder, not in the user's own.
export XDG_CONFIG_HOME="$demo/config"

echo "== spindle tool: the disc, compressed into Z V2, BZ V2 and CSO"
compress_all() {
  local form
  for form in z2 bz2 cso; do "$tool" compress --format "$form" "$demo/disc.iso"; done
  "$tool" info "$demo/disc.iso" "$demo/disc.iso.Z2" "$demo/disc.iso.BZ2" "$demo/disc.iso.cso"
  "$tool" verify "$demo/disc.iso" "$demo/disc.iso.BZ2"
  "$tool" verify "$demo/disc.iso" "$demo/disc.iso.cso"
}
step "the tool (Z V2, BZ V2, CSO)" compress_all

echo "== native host, native plug-ins"
args=()
for p in $plugins; do args+=("$top/build/native/plugins/$p.so"); done
step "native host" \
  "$top/build/native/bin/host" --image "$demo/disc.iso" "${args[@]}"
echo "== native host, the drive serving the BZ V2 container"
step "native drive on BZ V2" \
  "$top/build/native/bin/host" --image "$demo/disc.iso.BZ2" "$top/build/native/plugins/spindle.so"
echo "== native host, the drive serving the CSO image"
step "native drive on CSO" \
  "$top/build/native/bin/host" --image "$demo/disc.iso.cso" "$top/build/native/plugins/spindle.so"

winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
for preset in win32 win64; do
  echo "== $preset host under Wine, $preset plug-ins"
  args=()
  for p in $plugins; do args+=("$(winpath "$top/build/$preset/plugins/$p.dll")"); done
  step "$preset host under Wine" \
    "$top/tools/wine-run.sh" "$top/build/$preset/bin/host.exe" --image "$(winpath "$demo/disc.iso")" "${args[@]}"
  echo "== $preset host under Wine, the drive serving the Z V2 container"
  step "$preset drive on Z V2" \
    "$top/tools/wine-run.sh" "$top/build/$preset/bin/host.exe" --image "$(winpath "$demo/disc.iso.Z2")" \
    "$(winpath "$top/build/$preset/plugins/spindle.dll")"
done
