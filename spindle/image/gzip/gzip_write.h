// Writing gzip images: one gzip member whose deflate data is the image's units back to back,
// each unit deflated on its own (any thread) and ended by a full flush, so that every unit
// starts on a byte with an empty window and is an access point of the index, which is written
// beside the image as the reader would load it (gzip_index.h) once the member is complete.
//
// An encoded unit, as `gzipEncode` leaves it and `gzipWriterAppend` takes it: the unit's raw
// deflate bytes, then three little-endian words: the CRC-32 of the unit's bytes, their count,
// and the CRC-32 of its first GZIP_SPAN_TAIL bytes (all of them when it is shorter), which the
// index's span before it takes in.
#pragma once

#include "spindle/image/forms.h"

#include <cstdint>

// The unit's expanded bytes: whole blocks, as many as fit in this many bytes (at least one).
constexpr uint32_t GZIP_UNIT_BYTES = 256 * 1024;
// The words after an encoded unit's deflate bytes.
constexpr uint32_t GZIP_UNIT_TRAILER_BYTES = 12;

// The encoder of a created image: its deflater at the image's level, one per thread.
IsoEncoder* gzipEncoderCreate(const IsoImage* target);
void gzipEncoderDestroy(IsoEncoder* encoder);
int gzipEncode(IsoEncoder* encoder, const uint8_t* in, uint32_t size, uint8_t* out,
               uint32_t* outSize);
// The blocks of a unit of the created image and the room of an encoded one.
bool gzipWriteUnitOf(const IsoImage* target, uint32_t* blocks, uint32_t* room);
// The line and reason of a unit that could not be written.
void gzipTellUnit(IsoImage* image, const IsoUnitTrouble& trouble);

// What the writer keeps of a created image while it is written: where the member stands, its
// CRC-32 and the index being gathered.
struct GzipWriter;
// Writes the member header at the start of the image file and makes the writer. 0, or -1 with
// the reason kept (no writer then).
int gzipWriterBegin(IsoImage* image, GzipWriter** writer);
void gzipWriterFree(GzipWriter* writer);
// Appends one encoded unit (in order) to the member. 0 or -1, the reason kept.
int gzipWriterAppend(IsoImage* image, GzipWriter* writer, const uint8_t* data, uint32_t size);
// Ends the deflate data and writes the member's trailer, puts the bytes on the disk, and writes
// the index file beside the image (whole, under a temporary name, then renamed). 0, or -1 with
// the reason kept when the image could not be completed; an index file that cannot be written
// is said, and the first open builds it.
int gzipWriterFinish(IsoImage* image, GzipWriter* writer);
