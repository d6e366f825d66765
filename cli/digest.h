// The sums `hash` gives of an image: CRC32, MD5 and SHA-1 of its own bytes: a plain image's
// files as they are, and for the other forms the plain image a decompression writes (the stored
// bytes of every block, in block order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct IsoImage;

// The size and digests of a file's plain contents.
struct ImageSums {
    uint64_t size = 0;
    uint32_t crc = 0;
    uint8_t md5[16] = {};
    uint8_t sha1[20] = {};
};

// The CRC32, MD5 and SHA-1 of bytes fed in order: CRC32 on the feeding thread, MD5 and SHA-1 on
// two helper threads beside it. None when the system's digests are not available.
struct Digests;
Digests* digestsCreate();
// Feeds `size` bytes; back once every digest has taken them.
void digestsFeed(Digests* digests, const uint8_t* data, size_t size);
// Ends the helpers, sets the crc, md5 and sha1 of `sums` and frees the digests; true when every
// digest is whole.
bool digestsFinish(Digests* digests, ImageSums* sums);

// The three sums of `image`'s own bytes: a plain image's files as they are (a plain single
// file's sums are those of its bytes, its header and the bytes after its last whole block
// included; a multi-part image's those of its parts one after the other), another form's blocks
// read on the tool's pipeline, with `jobs` decoding threads for a form read in units. False,
// with the reason shown, when a block or byte does not read, the digests fail or a stop is
// requested.
bool hashImage(IsoImage* image, const std::string& name, unsigned jobs, ImageSums* sums);
