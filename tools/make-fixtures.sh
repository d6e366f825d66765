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
#   discs/NAME/disc.cue, its .bin files and disc.chd (createcd of the sheet): cd.iso as a
#            MODE1/2048 track and two audio tracks of random samples, for the tests that compare
#            a sheet's disc with its CHD where chdman cannot run (under Wine):
#              files  a .bin per track; PREGAP before track 2, INDEX 00 in track 3's file
#              one    the two audio tracks alone in one .bin, track 2 with an INDEX 00 pregap
#                     held in the file
set -euo pipefail
out=${1:?usage: make-fixtures.sh OUTPUT_FOLDER [chd]}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# chdman's progress lines go to a log, shown only when it fails.
chd() {
  chdman "$@" >"$work/chdman.log" 2>&1 || {
    cat "$work/chdman.log" >&2
    exit 1
  }
}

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
  chd createcd -i "$work/cd.iso" -o "$work/cd.chd"
  chd createraw -us 2048 -hs 4096 -i "$work/dvd.iso" -o "$work/dvd.chd"
  mv "$work/cd.chd" "$work/dvd.chd" "$out/"
  head -c $((2352 * 300)) /dev/urandom >"$work/audio1"
  head -c $((2352 * 200)) /dev/urandom >"$work/audio2"
  mkdir -p "$work/discs/files" "$work/discs/one"
  cp "$work/cd.iso" "$work/discs/files/disc (Track 1).bin"
  cp "$work/audio1" "$work/discs/files/disc (Track 2).bin"
  cp "$work/audio2" "$work/discs/files/disc (Track 3).bin"
  printf '%s\r\n' 'FILE "disc (Track 1).bin" BINARY' '  TRACK 01 MODE1/2048' \
    '    INDEX 01 00:00:00' 'FILE "disc (Track 2).bin" BINARY' '  TRACK 02 AUDIO' \
    '    PREGAP 00:02:00' '    INDEX 01 00:00:00' 'FILE "disc (Track 3).bin" BINARY' \
    '  TRACK 03 AUDIO' '    INDEX 00 00:00:00' '    INDEX 01 00:01:00' >"$work/discs/files/disc.cue"
  msf() { printf '%02d:%02d:%02d' $(($1 / 4500)) $(($1 / 75 % 60)) $(($1 % 75)); }
  cat "$work/audio1" "$work/audio2" >"$work/discs/one/disc.bin"
  printf '%s\n' 'FILE "disc.bin" BINARY' '  TRACK 01 AUDIO' '    INDEX 01 00:00:00' \
    '  TRACK 02 AUDIO' "    INDEX 00 $(msf 250)" "    INDEX 01 $(msf 300)" >"$work/discs/one/disc.cue"
  for disc in files one; do
    chd createcd -i "$work/discs/$disc/disc.cue" -o "$work/discs/$disc/disc.chd"
  done
  rm -rf "$out/discs"
  mv "$work/discs" "$out/"
fi
mv "$work/cd.iso" "$work/dvd.iso" "$out/"
