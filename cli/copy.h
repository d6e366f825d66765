// Copying every block of an opened image into a created one: block by block through
// isoReadBlock and isoStoreBlock, or for Z V2 and BZ V2 targets with the encoding spread over
// several threads and the appending kept in order, which writes the same bytes.
#pragma once

#include "cli/tool.h"

#include <cstdint>

struct IsoImage;

enum class CopyResult { Done, Failed, Stopped };

// A container writer in its two steps: encoding a unit (one block, or one chunk of up to 16
// blocks) on any thread with state of its own, appending the encoded units in order.
struct ContainerWriter {
    uint32_t flag;       // IMGF_Z2 or IMGF_BZ2
    const char* suffix;  // ".Z2" or ".BZ2"
    uint32_t unitBlocks; // blocks per encoded unit
    uint32_t unitRoom;   // bytes an encoded unit may take
    void* (*stateCreate)();
    void (*stateDestroy)(void* state);
    int (*encode)(void* state, const uint8_t* in, uint32_t size, uint8_t* out, uint32_t* outSize);
    int (*append)(IsoImage* image, const uint8_t* data, uint32_t size);
};

// The writer of a container flag, or none.
const ContainerWriter* containerWriter(uint32_t flag);

// Copies blocks 0 to `source->blocks` - 1 through isoReadBlock and isoStoreBlock, as the
// dialog's jobs do. Reports a failure itself; stops early when toolStopRequested is set.
CopyResult copyBlocks(IsoImage* source, IsoImage* target, Progress* progress);

// The same copy into a Z V2 or BZ V2 target whose geometry is set, with `jobs` encoding
// threads; reading and appending stay on the calling thread, in order.
CopyResult copyBlocksParallel(IsoImage* source, IsoImage* target, const ContainerWriter* writer,
                              unsigned jobs, Progress* progress);

// Room for any block that isoReadBlock fills: the largest geometry, with a margin.
constexpr uint32_t RAW_BUFFER_SIZE = 2452;
