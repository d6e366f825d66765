// The block-by-block copy and the table of container writers.
#include "cli/copy.h"

#include "spindle/iso/codec.h"
#include "spindle/iso/formats.h"

namespace {
void* deflaterCreate() {
    return codecDeflaterCreate();
}
void deflaterDestroy(void* state) {
    codecDeflaterDestroy(static_cast<CodecDeflater*>(state));
}
int encodeZ2(void* state, const uint8_t* in, uint32_t size, uint8_t* out, uint32_t* outSize) {
    return isoEncodeZ2Block(static_cast<CodecDeflater*>(state), in, size, out, outSize);
}

void* bzip2Create() {
    return codecBzip2Create();
}
void bzip2Destroy(void* state) {
    codecBzip2Destroy(static_cast<CodecBzip2*>(state));
}
int encodeBZ2(void* state, const uint8_t* in, uint32_t size, uint8_t* out, uint32_t* outSize) {
    return isoEncodeBZ2Chunk(static_cast<CodecBzip2*>(state), in, size, out, outSize);
}

// The containers a compression writes, in the order the tool offers them.
constexpr ContainerWriter containerWriters[] = {
    {IMGF_Z2, ".Z2", 1, ISO_Z2_BUFFER_SIZE, deflaterCreate, deflaterDestroy, encodeZ2,
     isoAppendZ2Block},
    {IMGF_BZ2, ".BZ2", ISO_BZ2_CHUNK_BLOCKS, ISO_BZ2_BUFFER_SIZE, bzip2Create, bzip2Destroy,
     encodeBZ2, isoAppendBZ2Chunk},
};
} // namespace

const ContainerWriter* containerWriter(uint32_t flag) {
    for (const ContainerWriter& writer : containerWriters)
        if (writer.flag == flag)
            return &writer;
    return nullptr;
}

CopyResult copyBlocks(IsoImage* source, IsoImage* target, Progress* progress) {
    uint8_t buffer[RAW_BUFFER_SIZE] = {};
    toolQuiet();
    for (uint32_t lsn = 0; lsn < source->blocks; ++lsn) {
        if (toolStopRequested)
            return CopyResult::Stopped;
        if (isoReadBlock(source, lsn, buffer) != 0) {
            progressEnd(progress);
            toolError("cannot read block %u of %s", lsn, source->path);
            return CopyResult::Failed;
        }
        if (isoStoreBlock(target, lsn, buffer) != 0) {
            progressEnd(progress);
            toolError("cannot store block %u in %s", lsn, target->path);
            return CopyResult::Failed;
        }
        progressUpdate(progress, uint64_t(lsn) + 1);
    }
    return CopyResult::Done;
}
