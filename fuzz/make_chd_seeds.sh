#!/usr/bin/env bash
# Writes the seed corpora of the CHD fuzz targets into fuzz/corpus/chd/ and fuzz/corpus/chd_map/
# from small images chdman makes: a CD of the first 32 sectors of an ISO image (every chdman CD
# codec, and none), a raw CHD of each generic codec, and an uncompressed one. Usage:
# fuzz/make_chd_seeds.sh ISO (the build's fixtures/cd.iso).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
iso=${1:?usage: make_chd_seeds.sh ISO}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((32 * 2048)) "$iso" >"$work/small.iso"
mkdir -p "$here/corpus/chd" "$here/corpus/chd_map"
make() { # NAME chdman-arguments...
  local name=$1
  shift
  chdman "$@" -o "$work/$name.chd" >/dev/null
  tail -c +9 "$work/$name.chd" >"$here/corpus/chd/$name"
  python3 - "$work/$name.chd" "$here/corpus/chd_map/$name" "$here/corpus/chd_map/$name-huff" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
logical, mapoffset = struct.unpack(">QQ", data[32:48])
hunkbytes, unitbytes = struct.unpack(">II", data[56:64])
if data[16:20] != b"\0\0\0\0":
    hunks = (logical + hunkbytes - 1) // hunkbytes
    length = struct.unpack(">I", data[mapoffset:mapoffset + 4])[0]
    head = struct.pack("<BHII", 0, hunks, hunkbytes - 1, unitbytes - 1)
    open(sys.argv[2], "wb").write(head + data[mapoffset:mapoffset + 16 + length])
    first = int.from_bytes(data[mapoffset + 4:mapoffset + 10], "big")
    if data[16:20] == b"huff":
        hunk = struct.pack("<BH", 1, hunkbytes - 1) + data[first:first + hunkbytes]
        open(sys.argv[3], "wb").write(hunk)
PY
}
make cd-default createcd -i "$work/small.iso"
# A disc of three tracks: the data track cooked, two short audio tracks, a pregap the sheet's
# files do not hold (PREGAP) and one they do (INDEX 00).
cp "$work/small.iso" "$work/track1.bin"
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + i // 2352) & 255 for i in range(2352 * 120)))' >"$work/track2.bin"
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 13 + i // 977) & 255 for i in range(2352 * 90)))' >"$work/track3.bin"
printf '%s\n' 'FILE "track1.bin" BINARY' '  TRACK 01 MODE1/2048' '    INDEX 01 00:00:00' \
  'FILE "track2.bin" BINARY' '  TRACK 02 AUDIO' '    PREGAP 00:00:05' '    INDEX 01 00:00:00' \
  'FILE "track3.bin" BINARY' '  TRACK 03 AUDIO' '    INDEX 00 00:00:00' '    INDEX 01 00:00:03' \
  >"$work/tracks.cue"
make cd-tracks createcd -i "$work/tracks.cue"
for codec in cdlz cdzl cdfl none; do make "cd-$codec" createcd -c "$codec" -i "$work/small.iso"; done
for codec in zlib lzma huff flac none; do
  make "raw-$codec" createraw -us 2048 -hs 4096 -c "$codec" -i "$work/small.iso"
done
