// The parts of CHD writing that are codes rather than container: the bit writer, Huffman codes
// built from symbol counts, the compressed map, and the `huff` and FLAC codecs. The container's
// writer (the form's row) calls these. Internal to the image library.
#pragma once

#include "spindle/image/chd/chd.h"

#include <cstddef>
#include <cstdint>

// The compressed map of `hunks` expanded entries (types 0-6 as ChdMapEntry holds them, offsets
// absolute in the file), written as the 16-byte map header and its bit stream into `out` (room
// bytes). `firstOffset` is the file offset of the first hunk's data (the running offset's
// start). The fields are made just wide enough for the largest values, and runs and copy
// shortcuts are used where they save bits. Returns the bytes written, 0 when `room` is too small
// or the map cannot hold the entries (a stored hunk not at the running offset, where the previous
// ones end; a type past 6; a length past 24 bits or a hunk or unit number past 32).
size_t chdEncodeMap(const ChdMapEntry* entries, uint32_t hunks, uint32_t hunkbytes,
                    uint32_t unitbytes, uint64_t firstOffset, uint8_t* out, size_t room);
// Room that chdEncodeMap never exceeds for `hunks` hunks.
size_t chdEncodedMapBound(uint32_t hunks);

// The `huff` codec: the code's lengths sent Huffman-coded, then the bytes. The bytes written,
// 0 when they do not fit in `room`.
size_t chdHuffCompress(const uint8_t* in, uint32_t size, uint8_t* out, size_t room);

// One thread's FLAC encoder (libFLAC), made once and reused for every hunk.
struct ChdFlacEncoder;
ChdFlacEncoder* chdFlacEncoderCreate();
void chdFlacEncoderDestroy(ChdFlacEncoder* encoder);
// The `flac` codec's bytes for a hunk of `size` bytes (the byte-order marker, then the frames in
// whichever byte order gives fewer bytes). 0 when they do not fit in `room` or FLAC fails (also
// for a size that is no multiple of 4 or makes blocks under FLAC's 16 samples).
size_t chdFlacCompress(ChdFlacEncoder* encoder, const uint8_t* in, uint32_t size, uint8_t* out,
                       size_t room);
// The FLAC frames of a `cdfl` hunk: the `frames` sectors of 2352 bytes back to back at `sectors`
// as big-endian 16-bit stereo samples, no marker byte. 0 when they do not fit or FLAC fails.
size_t chdFlacCompressSectors(ChdFlacEncoder* encoder, const uint8_t* sectors, uint32_t frames,
                              uint8_t* out, size_t room);
