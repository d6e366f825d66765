// What a CHD image tells beyond its blocks, for `info`: the facts of its header and its
// metadata entries.
#pragma once

#include "spindle/image/image.h"

#include <cstdint>

struct IsoChdFacts {
    uint32_t hunkBytes;
    uint32_t hunks;
    uint32_t unitBytes;
    uint64_t logicalBytes;
    char codecs[ISO_MAX_CODECS][5]; // codecCount of them; none: uncompressed
    int codecCount;
    char sha1[41]; // lower-case hex
    char dataSha1[41];
    char parentSha1[41];            // empty for a CHD without a parent
    char parentPath[ISO_PATH_SIZE]; // the parent that was opened; empty without one
    uint32_t servedTrack;           // the CD track served, from 1; 0 for every other CHD
};

struct IsoChdMetaEntry {
    char tag[5];    // its four bytes, '?' for one that is not printable
    uint32_t index; // among the entries of its tag, from 0
    uint64_t offset;
    uint8_t flags; // 0x01: its payload counts in the CHD's sha1
    uint32_t length;
    const char* text; // the payload, when it is printable text (a NUL at its end at most); none
                      // for any other, and for one of a NUL alone (a DVD's entry)
};

// False for an image that is no CHD.
bool isoChdFacts(const IsoImage* image, IsoChdFacts* facts);
// Each metadata entry in the chain's order, to `visit`. False for an image that is no CHD, or
// when a payload cannot be read (the entries before it were visited).
bool isoChdMetadata(const IsoImage* image,
                    void (*visit)(void* context, const IsoChdMetaEntry& entry), void* context);
