// The unit engine: every form stored in units (Z V1, Z V2, BZ V2, CSO, ZSO, DAX, and CHD: a
// hunk a unit) is read and written here, through the few things its row says of itself:
// where a unit's bytes lie (unitSpan), its codec (decode, encode), how an encoded unit joins
// the image (append), and the lines it tells when a unit fails (tellUnit).
//
// Reading: a block's unit is located, its stored bytes read (in order, through the read-ahead
// window where the row bounds its units), decoded and held, and the block served from it.
// Writing: blocks are gathered into their unit, which is encoded once it is whole or holds the
// last block, and appended. The tool's pipeline runs the same stages spread over threads.
#include "platform/file.h"
#include "spindle/image/forms.h"
#include "spindle/image/internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

// What the engine keeps for one image: the reader's window, decoder, input and held unit, or
// the writer's encoder, gathered unit and encoded one.
struct IsoUnitEngine {
    const IsoForm* form; // whose codec states these are
    // Reading.
    IsoReadAhead window;
    bool windowTried;
    IsoDecoder* decoder;
    uint8_t* input; // a unit's stored bytes read apart from the window
    uint32_t inputRoom;
    uint8_t* held; // the unit decoded last
    uint32_t heldRoom;
    int64_t heldUnit;   // -1 for none
    uint32_t heldFirst; // its first block
    uint32_t heldCount; // and its blocks, 0 for none: a block read again is served from these
    // Writing.
    bool writing;
    IsoEncoder* encoder;
    uint32_t unitBlocks;
    uint32_t unitRoom;
    uint8_t* gathered; // unitBlocks blocks
    uint8_t* encoded;  // unitRoom bytes
    uint32_t nextBlock;
};

void IsoUnitEngineFree::operator()(IsoUnitEngine* engine) const {
    if (!engine)
        return;
    isoReadAheadFree(engine->window);
    std::free(engine->input);
    std::free(engine->held);
    std::free(engine->gathered);
    std::free(engine->encoded);
    if (engine->decoder)
        engine->form->decoderDestroy(engine->decoder);
    if (engine->encoder)
        engine->form->encoderDestroy(engine->encoder);
    std::free(engine);
}

namespace {
// The engine of `image`, made on first use; none when memory runs out.
IsoUnitEngine* engineOf(IsoImage* image) {
    IsoRecord& record = isoRecordOf(image);
    if (!record.units) {
        auto* engine = static_cast<IsoUnitEngine*>(std::calloc(1, sizeof(IsoUnitEngine)));
        if (!engine)
            return nullptr;
        engine->form = image->form;
        engine->heldUnit = -1;
        record.units.reset(engine);
    }
    return record.units.get();
}

// Grows `*buffer` to at least `size` bytes; false when memory runs out.
bool room(uint8_t** buffer, uint32_t* capacity, uint32_t size) {
    if (*buffer && *capacity >= size)
        return true;
    auto* grown = static_cast<uint8_t*>(std::realloc(*buffer, size ? size : 1));
    if (!grown)
        return false;
    *buffer = grown;
    *capacity = size;
    return true;
}

void tell(IsoImage* image, IsoUnitFault fault, uint32_t lsn, uint32_t unit, uint64_t position = 0,
          uint32_t size = 0, int result = 0) {
    const IsoForm& form = *image->form;
    if (form.tellUnit)
        form.tellUnit(image, IsoUnitTrouble{fault, lsn, unit, position, size, result});
}

// The blocks of unit `unit` of an image of `blocks` blocks, `per` to a unit.
uint32_t blocksIn(uint32_t blocks, uint32_t per, uint32_t unit) {
    uint64_t rest = uint64_t(blocks) - uint64_t(unit) * per;
    return rest < per ? uint32_t(rest) : per;
}

// The stored bytes of a located unit: through the window when the row bounds its units and
// they fit it, else read apart. None when they do not all arrive.
const uint8_t* readStored(IsoImage* image, IsoUnitEngine& engine, uint32_t unit, uint64_t position,
                          uint32_t size) {
    // A unit that takes none of the file's bytes (CHD: a parent's hunk, zeros) reads none.
    static const uint8_t none = 0;
    if (size == 0)
        return &none;
    const IsoForm& form = *image->form;
    if (form.unitsEnd && size <= ISO_READ_AHEAD_BYTES) {
        if (!engine.windowTried) {
            engine.windowTried = true;
            isoReadAheadMake(engine.window);
        }
        if (engine.window.bytes)
            return isoReadAhead(image, engine.window, unit, position, size, size,
                                form.unitsEnd(image));
    }
    if (!room(&engine.input, &engine.inputRoom, size) || position > uint64_t(INT64_MAX) ||
        fileReadAt(isoFileOf(image), int64_t(position), engine.input, size) < size)
        return nullptr;
    return engine.input;
}

// Decodes unit `unit`, `bytes` of it, into the held unit, for block `lsn`. 0 or -1, told by the
// row.
int loadUnit(IsoImage* image, IsoUnitEngine& engine, uint32_t unit, uint32_t lsn, uint32_t bytes) {
    const IsoForm& form = *image->form;
    uint64_t position = 0;
    uint32_t size = 0;
    IsoUnitFault fault = form.unitSpan(image, unit, &position, &size);
    if (fault != IsoUnitFault::None) {
        tell(image, fault, lsn, unit, position, size);
        return -1;
    }
    const uint8_t* stored = readStored(image, engine, unit, position, size);
    if (!stored) {
        tell(image, IsoUnitFault::Unread, lsn, unit, position, size);
        return -1;
    }
    if (!engine.decoder)
        engine.decoder = form.decoderCreate(image);
    if (!engine.decoder || !room(&engine.held, &engine.heldRoom, bytes)) {
        isoFail(image, IsoErrorCode::OutOfMemory, "block %u: out of memory", lsn);
        return -1;
    }
    engine.heldUnit = -1;
    engine.heldCount = 0;
    int result = form.decode(engine.decoder, unit, stored, size, engine.held, bytes);
    if (result != 0) {
        tell(image, IsoUnitFault::Undecoded, lsn, unit, position, size, result);
        return -1;
    }
    engine.heldUnit = unit;
    return 0;
}

} // namespace

void isoUnitsRelease(IsoImage* image) {
    isoRecordOf(image).units.reset();
}

namespace {
// Block `lsn` of the held unit into the drive's buffer: zeros before its stored bytes.
void serveHeld(const IsoImage* image, const IsoUnitEngine& engine, uint32_t lsn, uint8_t* buffer) {
    std::memset(buffer, 0, image->blockofs);
    std::memcpy(buffer + image->blockofs,
                engine.held + size_t(lsn - engine.heldFirst) * image->blocksize, image->blocksize);
}
} // namespace

int isoUnitRead(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    // Read in order, most blocks lie in the unit held: served before anything is looked up.
    IsoUnitEngine* engine = isoRecordOf(image).units.get();
    if (engine && lsn - engine->heldFirst < engine->heldCount && lsn < image->blocks) {
        serveHeld(image, *engine, lsn, buffer);
        return 0;
    }
    const IsoForm& form = *image->form;
    uint32_t per = isoUnitBlocks(form, image);
    if (lsn >= image->blocks || per == 0) {
        tell(image, IsoUnitFault::Past, lsn, per ? lsn / per : 0);
        return -1;
    }
    engine = engineOf(image);
    if (!engine) {
        isoFail(image, IsoErrorCode::OutOfMemory, "block %u: out of memory", lsn);
        return -1;
    }
    uint32_t unit = lsn / per;
    if (int64_t(unit) != engine->heldUnit) {
        uint32_t bytes = blocksIn(image->blocks, per, unit) * image->blocksize;
        if (loadUnit(image, *engine, unit, lsn, bytes) != 0)
            return -1;
        engine->heldFirst = unit * per;
        engine->heldCount = bytes / image->blocksize;
    }
    serveHeld(image, *engine, lsn, buffer);
    return 0;
}

const uint8_t* isoUnitLoad(IsoImage* image, uint32_t unit, uint32_t bytes, uint32_t lsn) {
    IsoUnitEngine* engine = engineOf(image);
    if (!engine) {
        isoFail(image, IsoErrorCode::OutOfMemory, "block %u: out of memory", lsn);
        return nullptr;
    }
    if (int64_t(unit) == engine->heldUnit)
        return engine->held;
    // Its blocks are the row's to find: none is served from it by isoUnitRead.
    if (loadUnit(image, *engine, unit, lsn, bytes) != 0)
        return nullptr;
    engine->heldFirst = 0;
    engine->heldCount = 0;
    return engine->held;
}

const uint8_t* isoUnitHeld(const IsoImage* image, uint32_t unit) {
    const IsoUnitEngine* engine = isoRecordOf(image).units.get();
    return engine && engine->heldUnit == int64_t(unit) ? engine->held : nullptr;
}

int64_t isoUnitHeldIndex(const IsoImage* image) {
    const IsoUnitEngine* engine = isoRecordOf(image).units.get();
    return engine ? engine->heldUnit : -1;
}

int isoUnitStore(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    const IsoForm& form = *image->form;
    IsoUnitEngine* engine = engineOf(image);
    if (!engine)
        return -1;
    if (!engine->writing) {
        if (!isoWriteUnit(form, image, &engine->unitBlocks, &engine->unitRoom) ||
            engine->unitBlocks == 0)
            return -1;
        engine->writing = true;
        engine->encoder = form.encoderCreate(image);
        engine->gathered =
            static_cast<uint8_t*>(std::malloc(size_t(engine->unitBlocks) * image->blocksize));
        engine->encoded = static_cast<uint8_t*>(std::malloc(engine->unitRoom));
    }
    if (form.unitsInOrder && lsn != engine->nextBlock) {
        tell(image, IsoUnitFault::OutOfOrder, lsn, engine->nextBlock);
        return -1;
    }
    if (!engine->encoder || !engine->gathered || !engine->encoded) {
        isoFail(image, IsoErrorCode::OutOfMemory, "block %u: no encoder", lsn);
        return -1;
    }
    uint32_t per = engine->unitBlocks;
    uint32_t slot = lsn % per;
    std::memcpy(engine->gathered + size_t(slot) * image->blocksize, buffer + image->blockofs,
                image->blocksize);
    engine->nextBlock = lsn + 1;
    uint32_t blocks = 0;
    if (lsn == image->blocks - 1)
        blocks = slot + 1;
    else if (slot == per - 1)
        blocks = per;
    else
        return 0;
    uint32_t size = engine->unitRoom;
    int result = form.encode(engine->encoder, engine->gathered, blocks * image->blocksize,
                             engine->encoded, &size);
    if (result != 0) {
        tell(image, IsoUnitFault::Unencoded, lsn, lsn / per, 0, 0, result);
        return -1;
    }
    return form.append(image, engine->encoded, size);
}

IsoEncoder* isoUnitEncoderCreate(const IsoImage* target) {
    const IsoForm& form = *target->form;
    return form.encoderCreate ? form.encoderCreate(target) : nullptr;
}

void isoUnitEncoderDestroy(const IsoImage* target, IsoEncoder* encoder) {
    if (encoder)
        target->form->encoderDestroy(encoder);
}

int isoUnitEncode(const IsoImage* target, IsoEncoder* encoder, const uint8_t* in, uint32_t size,
                  uint8_t* out, uint32_t* outSize) {
    return encoder ? target->form->encode(encoder, in, size, out, outSize) : -1;
}

int isoUnitEncodeAt(const IsoImage* target, IsoEncoder* encoder, uint64_t unit, const uint8_t* in,
                    uint32_t size, uint8_t* out, uint32_t* outSize) {
    const IsoForm& form = *target->form;
    if (!encoder)
        return -1;
    return form.encodeAt ? form.encodeAt(encoder, unit, in, size, out, outSize)
                         : form.encode(encoder, in, size, out, outSize);
}

int isoUnitAppend(IsoImage* target, uint8_t* data, uint32_t slot, const uint32_t* sizes,
                  uint32_t count, uint32_t* failedUnit) {
    const IsoForm& form = *target->form;
    *failedUnit = 0;
    if (form.appendUnits) {
        size_t packed = 0;
        for (uint32_t unit = 0; unit < count; ++unit) {
            // Each unit moves to a place no later than its own slot.
            std::memmove(data + packed, data + size_t(unit) * slot, sizes[unit]);
            packed += sizes[unit];
        }
        return form.appendUnits(target, data, sizes, count) == 0 ? 0 : -1;
    }
    for (uint32_t unit = 0; unit < count; ++unit)
        if (form.append(target, data + size_t(unit) * slot, sizes[unit]) != 0) {
            *failedUnit = unit;
            return -1;
        }
    return 0;
}

bool isoReadsInUnits(const IsoImage* image) {
    const IsoForm& form = *image->form;
    return form.decode && form.unitSpan && isoUnitBlocks(form, image) != 0;
}

IsoUnitFault isoUnitSpan(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size) {
    return image->form->unitSpan(image, unit, position, size);
}

IsoDecoder* isoUnitDecoderCreate(const IsoImage* image) {
    const IsoForm& form = *image->form;
    return form.decoderCreate ? form.decoderCreate(image) : nullptr;
}

void isoUnitDecoderDestroy(const IsoImage* image, IsoDecoder* decoder) {
    if (decoder)
        image->form->decoderDestroy(decoder);
}

int isoUnitDecode(const IsoImage* image, IsoDecoder* decoder, uint32_t unit, const uint8_t* in,
                  uint32_t size, uint8_t* out, uint32_t outSize) {
    return decoder ? image->form->decode(decoder, unit, in, size, out, outSize) : -1;
}
