// An opened image's blocks in batches, as the unit engine's stages: units read in one positioned
// read where they lie back to back (as every container the tool writes has them), else one read per
// unit, and decoded on the workers.
#include "spindle/image/convert/source.h"

#include "spindle/image/forms.h"

#include <cstdio>
#include <new>

namespace {
// Rounds up, so a short last unit counts: 20 blocks in units of 8 give 2 + 1 = 3. Dividing first
// avoids the overflow that adding before the division could cause.
uint32_t unitsOf(const BlockSource* source, uint32_t blocks) {
    return blocks / source->unitBlocks + (blocks % source->unitBlocks != 0);
}

// Reads the units of a batch: finds them in the index and reads their bytes.
bool readUnits(const BlockSource* source, SourceBatch* batch, uint64_t first, uint32_t count) {
    IsoImage* image = source->image;
    uint32_t firstUnit = uint32_t(first / source->unitBlocks);
    uint32_t units = unitsOf(source, count);
    uint32_t known = 0;
    uint64_t total = 0;
    bool contiguous = true;
    for (; known < units; ++known) {
        if (isoUnitSpan(image, firstUnit + known, &batch->positions[known], &batch->sizes[known]) !=
            IsoUnitFault::None)
            break;
        // The offsets pack the units back to back in `input`, even where they lie apart in the
        // file. That lets one read of `total` bytes fill them all when they are contiguous.
        batch->offsets[known] = uint32_t(total);
        if (known > 0 &&
            batch->positions[known] != batch->positions[known - 1] + batch->sizes[known - 1])
            contiguous = false;
        total += batch->sizes[known];
    }
    // Reset before the allocation, so a batch that fails for memory does not keep the count of an
    // earlier use.
    batch->unitsRead = 0;
    // At most batchBlocks units of sizes unitSpan bounds: bounded by the form, not the file.
    if (total > batch->inputCapacity) {
        batch->input.reset(new (std::nothrow) uint8_t[total]);
        batch->inputCapacity = batch->input ? total : 0;
        if (!batch->input) {
            batch->failure = SourceFailure::Memory;
            batch->failedLsn = first;
            return false;
        }
    }
    uint8_t* input = batch->input.get();
    if (contiguous && known > 0) {
        uint64_t got = isoReadAt(image, batch->positions[0], input, total);
        // After a short read only whole units count. With sizes 3000, 2000 and 4000 and 6000 bytes
        // received, the first two end at 3000 and 5000 and are kept, while the third would need
        // 9000.
        while (batch->unitsRead < known &&
               uint64_t(batch->offsets[batch->unitsRead]) + batch->sizes[batch->unitsRead] <= got)
            ++batch->unitsRead;
    } else {
        while (batch->unitsRead < known) {
            uint32_t unit = batch->unitsRead;
            uint32_t size = batch->sizes[unit];
            if (isoReadAt(image, batch->positions[unit], input + batch->offsets[unit], size) < size)
                break;
            ++batch->unitsRead;
        }
    }
    // Covers both a unit missing from the index and a short read. With units of 8, firstUnit 8 and
    // 2 units read, the failed block is (8 + 2) * 8 = 80.
    if (batch->unitsRead < units) {
        batch->failure = SourceFailure::Read;
        batch->failedLsn = uint64_t(firstUnit + batch->unitsRead) * source->unitBlocks;
        return false;
    }
    return true;
}
} // namespace

BlockSource blockSourceOf(IsoImage* image, uint32_t wanted) {
    // The image's own unit (a CHD's hunk); an image whose blocks do not lie in whole units is
    // read block by block.
    bool units = isoReadsInUnits(image);
    uint32_t unit = units ? isoUnitBlocks(*image->form, image) : 1;
    // Whole units, so that no unit straddles two batches.
    uint32_t blocks = (wanted + unit - 1) / unit * unit;
    return BlockSource{image, units, unit, blocks > 0 ? blocks : unit};
}

// Only the output and the per-unit tables are sized here; `input` is allocated by readUnits, once
// the stored sizes are known.
bool sourcePrepare(const BlockSource* source, SourceBatch* batch) {
    size_t bytes = size_t(source->batchBlocks) * source->image->blocksize;
    batch->output.reset(new (std::nothrow) uint8_t[bytes]);
    if (!batch->output)
        return false;
    if (source->units) {
        uint32_t units = unitsOf(source, source->batchBlocks);
        batch->positions.assign(units, 0);
        batch->offsets.assign(units, 0);
        batch->sizes.assign(units, 0);
    }
    return true;
}

bool sourceRead(const BlockSource* source, SourceBatch* batch, uint64_t first, uint32_t count) {
    // Batches are reused, so an earlier failure must be cleared, or sourceDecode and the final
    // check would see it again.
    batch->failure = SourceFailure::None;
    batch->decodeResult = 0;
    if (source->units)
        return readUnits(source, batch, first, count);
    uint32_t failed = 0;
    // Blocks of an image without units arrive finished in `output`, which leaves sourceDecode
    // nothing to do.
    if (isoReadBlocks(source->image, uint32_t(first), count, batch->output.get(), &failed) != 0) {
        batch->failure = SourceFailure::Read;
        batch->failedLsn = failed;
        return false;
    }
    return true;
}

IsoDecoder* sourceDecoderBegin(const BlockSource* source) {
    // Null is the normal answer for an image without units, and sourceDecode returns before it
    // would use a decoder there.
    return source->units ? isoUnitDecoderCreate(source->image) : nullptr;
}

void sourceDecoderEnd(const BlockSource* source, IsoDecoder* decoder) {
    isoUnitDecoderDestroy(source->image, decoder);
}

// Takes the same `first` and `count` as the sourceRead that filled the batch. It runs after a Read
// failure too, decoding the units that arrived. A decode failure then replaces the Read one, which
// is right because its block comes earlier.
void sourceDecode(const BlockSource* source, IsoDecoder* decoder, SourceBatch* batch,
                  uint64_t first, uint32_t count) {
    if (!source->units || batch->failure == SourceFailure::Memory)
        return;
    uint32_t blocksize = source->image->blocksize;
    uint32_t firstUnit = uint32_t(first / source->unitBlocks);
    for (uint32_t unit = 0; unit < batch->unitsRead; ++unit) {
        uint32_t start = unit * source->unitBlocks;
        // The last unit may be cut by the end of the range: with count 20 and units of 8, unit 2
        // starts at 16 and gives 4 blocks. The decoder is told that smaller size, so it is not
        // asked for bytes beyond the batch.
        uint32_t blocks = count - start < source->unitBlocks ? count - start : source->unitBlocks;
        uint8_t* out = batch->output.get() + size_t(start) * blocksize;
        int result = isoUnitDecode(source->image, decoder, firstUnit + unit,
                                   batch->input.get() + batch->offsets[unit], batch->sizes[unit],
                                   out, blocks * blocksize);
        if (result != 0) {
            batch->failure = SourceFailure::Decode;
            batch->decodeResult = result;
            batch->failedLsn = first + start;
            batch->failedPosition = batch->positions[unit];
            return;
        }
    }
}

std::string isoReasonOf(const IsoImage* image) {
    IsoError error = image ? isoError(image) : isoLastError();
    if (error.code == IsoErrorCode::None || !error.text || !*error.text)
        return {};
    return std::string(": ") + error.text;
}

std::string sourceFailureText(const BlockSource* source, const SourceBatch* batch) {
    IsoImage* image = source->image;
    char line[ISO_PATH_SIZE + 100];
    // Answered without reading the block again, since lack of memory says nothing about the block.
    if (batch->failure == SourceFailure::Memory) {
        std::snprintf(line, sizeof line, "not enough memory to read block %llu of %s",
                      (unsigned long long)batch->failedLsn, image->path);
        return line;
    }
    uint8_t buffer[ISO_RAW_BUFFER_SIZE];
    // The range test comes first, so a number beyond the image is neither narrowed to 32 bits nor
    // asked for.
    bool reads = batch->failedLsn < image->blocks &&
                 isoReadBlock(image, uint32_t(batch->failedLsn), buffer) == 0;
    // The decoder's code is shown only when the second read succeeds, as the library then has no
    // failure of its own to report for this block.
    if (batch->failure == SourceFailure::Decode && reads) {
        std::snprintf(line, sizeof line, "cannot read block %llu of %s (error %d)",
                      (unsigned long long)batch->failedLsn, image->path, batch->decodeResult);
        return line;
    }
    std::snprintf(line, sizeof line, "cannot read block %llu of %s",
                  (unsigned long long)batch->failedLsn, image->path);
    // If the second read failed, the image holds the reason; if it succeeded, the thread's last
    // error is asked instead. Either may be empty, and the line then ends at the path.
    return line + isoReasonOf(reads ? nullptr : image);
}
