// An opened image's blocks in batches, for the pipeline's steps: the stored bytes of each
// block (blocksize each, back to back, as isoReadBlocks gives them). An image read in units runs
// the library's unit engine as stages: the reader thread locates the units and reads their
// stored bytes, and a worker decodes them with a decoder of its own; any other image is read
// whole by the reader thread through the library (the source record serves that thread alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct IsoImage;
struct IsoDecoder;

enum class SourceFailure { None, Read, Memory, Decode };

struct SourceBatch {
    std::unique_ptr<uint8_t[]> input; // the units' compressed bytes
    size_t inputCapacity = 0;
    std::unique_ptr<uint8_t[]> output; // batchBlocks stored blocks, back to back
    std::vector<uint64_t> positions;   // per unit: where its bytes lie in the file
    std::vector<uint32_t> offsets;     // per unit: where its bytes start in `input`
    std::vector<uint32_t> sizes;
    uint32_t unitsRead = 0;      // units whose bytes arrived
    SourceFailure failure{};     // the first thing that went wrong in the batch
    int decodeResult = 0;        // the decoder's code, with SourceFailure::Decode
    uint64_t failedLsn = 0;      // the first block of what failed
    uint64_t failedPosition = 0; // with Decode: where the unit's bytes lie in the file
};

struct BlockSource {
    IsoImage* image;
    bool units;          // the image is read in units
    uint32_t unitBlocks; // the blocks of one of the image's units; 1 when it is not
    uint32_t batchBlocks;
};

// Sets up reading `image`: batches of about `wanted` blocks, rounded up to whole units.
BlockSource blockSourceOf(IsoImage* image, uint32_t wanted);
// A batch's buffers; false when there is no memory for them.
bool sourcePrepare(const BlockSource* source, SourceBatch* batch);
// The reader's step for blocks `first` to `first + count - 1`: false when reading stopped
// short (the failure is in the batch).
bool sourceRead(const BlockSource* source, SourceBatch* batch, uint64_t first, uint32_t count);
// A worker's decoder, and its release; none for an image not read in units.
IsoDecoder* sourceDecoderBegin(const BlockSource* source);
void sourceDecoderEnd(const BlockSource* source, IsoDecoder* decoder);
// The worker's step: decodes what arrived. Afterwards the batch holds every block when its
// failure is None.
void sourceDecode(const BlockSource* source, IsoDecoder* decoder, SourceBatch* batch,
                  uint64_t first, uint32_t count);
// Why a batch failed, as the block-by-block copy tells it: "cannot read block N of PATH" and
// the library's reason (the library's reader is asked for the block again, so the threads
// reading the image must have finished).
std::string sourceFailureText(const BlockSource* source, const SourceBatch* batch);
// ": <reason>" for the last failure of a library call on `image`, or with none of the last
// isoOpen or isoCreate of this thread that gave none; empty when the library gave no reason.
std::string isoReasonOf(const IsoImage* image);
