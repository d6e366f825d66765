#!/usr/bin/env bash
# Writes the ISO 9660 fixture images the tests and benchmarks read into the folder given:
#   cd.iso   made by genisoimage; a few files, so the root directory is exactly 2048 bytes long
#   dvd.iso  made by xorriso in its mkisofs mode; 120 files in the root, whose directory is
#            therefore longer than 2048 bytes
# Both hold a block of random bytes and a block of repeated text, so the compressed containers
# made from them see data that does and data that does not compress. With "chd" after the
# folder, chdman (of mame-tools) also writes, with its default codecs:
#   cd.chd   createcd of cd.iso: one MODE1 track
#   dvd.chd  createraw of dvd.iso in 2048-byte units and 4096-byte hunks
set -euo pipefail
out=${1:?usage: make-fixtures.sh OUTPUT_FOLDER [chd]}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/cd" "$work/dvd"
head -c 600000 /dev/urandom >"$work/cd/RANDOM.BIN"
{ yes 'spindle fixture text, line after line' || true; } | head -c 700000 >"$work/cd/TEXT.TXT"
cp "$work/cd/RANDOM.BIN" "$work/dvd/random.bin"
for i in $(seq 1 120); do
  printf 'file number %d\n' "$i" >"$work/dvd/a_file_with_a_longer_name_$i.txt"
done

genisoimage -quiet -V SPINDLE_CD -o "$work/cd.iso" "$work/cd"
xorriso -as mkisofs -quiet -V SPINDLE_DVD -o "$work/dvd.iso" "$work/dvd" 2>/dev/null
if [ "${2:-}" = chd ]; then
  command -v chdman >/dev/null || { echo "make-fixtures: chdman is missing (tools/install-deps.sh)" >&2; exit 1; }
  chdman createcd -i "$work/cd.iso" -o "$work/cd.chd" >/dev/null
  chdman createraw -us 2048 -hs 4096 -i "$work/dvd.iso" -o "$work/dvd.chd" >/dev/null
  mv "$work/cd.chd" "$work/dvd.chd" "$out/"
fi
mv "$work/cd.iso" "$work/dvd.iso" "$out/"
