#!/usr/bin/env bash
# The main job: the project's own host loads each plug-in by path and reports what it finds,
# natively and, for both Windows builds, under Wine.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
plugins="spindle emptytray quietlink blankbay"

echo "== native host, native plug-ins"
args=()
for p in $plugins; do args+=("build/native/plugins/$p.so"); done
build/native/bin/host "${args[@]}"

for preset in win32 win64; do
  echo "== $preset host under Wine, $preset plug-ins"
  args=()
  for p in $plugins; do args+=("Z:$top/build/$preset/plugins/$p.dll"); done
  tools/wine-run.sh "build/$preset/bin/host.exe" "${args[@]//\//\\}"
done
