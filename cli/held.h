// The bytes of a plain image's files and which of them its blocks hold. A plain single file and
// a multi-part image are their files' bytes; their blocks hold those bytes from byte `offset` of
// each file on, in whole blocks. A file header before block 0 and the bytes after a file's last
// whole block are held by no block, so a copy of the blocks (a compression, and the plain image
// a decompression of it writes) does not give them back; a block that starts before its file's
// start holds zeros where the file has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct IsoImage;
struct IsoForm;

struct PlainFile {
    std::string path;
    uint64_t bytes = 0;   // the file's length
    uint64_t header = 0;  // bytes before block 0, held by no block
    uint64_t heldEnd = 0; // where the bytes of its last whole block end; those after it no
                          // block holds
    uint64_t lead = 0;    // bytes its first block holds before the file's start (zeros)
};

struct PlainBytes {
    bool plain = false; // a plain single file or a multi-part image; else none of the below
    std::vector<PlainFile> files;
    uint64_t bytes = 0;  // of every file
    uint64_t unheld = 0; // of every file, held by no block
    uint64_t lead = 0;   // held by blocks, in no file
};

// The files of `image` as its geometry places its blocks in them now.
PlainBytes plainBytesOf(const IsoImage* image);

// A run of a file's bytes that no block holds: a header or the bytes after the last whole block.
struct UnheldSpan {
    size_t file;
    uint64_t at;
    uint64_t count;
};
std::vector<UnheldSpan> unheldSpansOf(const PlainBytes& bytes);
// The span in words: "the last 100 bytes of a.iso (from byte 1656832 on), after its last whole
// block of 2048 bytes", "the first 307200 bytes of a.bin, before its block 0".
std::string spanText(const PlainBytes& bytes, const UnheldSpan& span, uint32_t blocksize);

// Hands the `count` bytes from byte `at` of file `file` of `image` to `sink` in pieces of at
// most a megabyte; false when fewer arrive (shown with `report`) or the sink stops.
using PlainBytesSink = bool (*)(void* context, const uint8_t* data, size_t size);
bool readPlainBytes(IsoImage* image, const PlainBytes& bytes, size_t file, uint64_t at,
                    uint64_t count, PlainBytesSink sink, void* context);

// Tells, unless quiet, which bytes of a plain image's files a compression of its blocks alone
// leaves out (--drop-extra-bytes): a header, bytes after the last whole block, or the file's
// bytes of blocks that start before it. The refusal without it is the library's
// (isoUnheldBytesRefusal).
void noteDroppedBytes(IsoImage* source, const std::string& name);

// Whether the blocks of `image`, a form whose stored image is a plain file's bytes (gzip),
// hold every one of those bytes and no others: false, with the reason kept (toolFail) for
// `what` ("decompress", "hash"), when a header, bytes after the last whole block or a first
// block that starts before the bytes would make the blocks another file than the one stored.
// True for every other form, whose blocks are what it stores.
bool blocksHoldEveryByte(const IsoImage* image, const std::string& name, const char* what);
