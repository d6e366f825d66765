// The storage-form table: one row per way an image can be stored, in the order the readers
// are chosen. Everything the library, the drive, the dialog and the tool need to know about a
// form is in its row: how it is named and detected, its table file, how it is read and
// written, and the two steps of its writer that a caller may spread over threads.
//
// Adding a storage form is one source file with its functions and one row in forms.cpp.
#pragma once

#include "spindle/iso/image.h"

#include <cstdint>
#include <span>

// Where a form's `details` go: one (name, value) pair at a time.
using IsoDetailSink = void (*)(void* context, const char* name, const char* value);

// How isoOpen recognises a form.
enum class IsoDetect : uint8_t {
    Probe, // the plain geometries are probed (plain single files)
    Name,  // the path ends in the row's suffix
    Magic, // the file begins with the row's four-byte magic
    Parts, // a plain image whose name ends in I00: the part files I00 to I07
};

struct IsoForm {
    uint32_t flag;       // IMGF_*; 0 for a plain single file
    const char* name;    // as the tool shows it: "plain", "Z V2", ...
    const char* key;     // short name for options and scripts: "plain", "z2", ...
    IsoDetect detect;    //
    const char* magic;   // four bytes at byte 0 (IsoDetect::Magic), else none
    const char* suffix;  // what a compression into this form appends and a decompression cuts
    uint32_t entryBytes; // bytes per entry of the ".table" file, 0 without a table file
    uint32_t entryBlocks;
    // Units: a unit of `unitBlocks` blocks (the last one may be shorter) is stored encoded in
    // at most `unitRoom` bytes. 0 for a form that is neither read nor written in units.
    uint32_t unitBlocks;
    uint32_t unitRoom;

    // isoOpen, for forms other than Probe: takes the form's header (the first 16 bytes of the
    // file; zeros where a short file ends) and loads its index. -1 refuses the image; a missing
    // index may also show in the volume check that follows.
    int (*open)(IsoImage* image, const uint8_t* header);
    int (*read)(IsoImage* image, uint32_t lsn, uint8_t* buffer);

    // Writing; none for a form that is only read. `begin` runs in isoSetGeometry once the
    // geometry is set (headers, buffers); `finish` in isoFinish.
    int (*begin)(IsoImage* image);
    int (*store)(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
    int (*finish)(IsoImage* image);

    // The writer in two steps, for forms written in units. `encode` touches nothing but its
    // arguments and a state of `encoderCreate` (one per thread): it encodes `size` bytes into
    // `out` with room for unitRoom bytes, sets `*outSize`, and returns 0 or the codec's code.
    // `append` (one thread, units in order) writes an encoded unit to the image's files, as
    // isoStoreBlock would have. Both together write the same bytes as isoStoreBlock.
    // `level` 0 is the form's default; forms without levels ignore it.
    void* (*encoderCreate)(int level);
    void (*encoderDestroy)(void* state);
    int (*encode)(void* state, const uint8_t* in, uint32_t size, uint8_t* out, uint32_t* outSize);
    int (*append)(IsoImage* image, const uint8_t* data, uint32_t size);
    // The highest compression level the encoder takes (from 1), 0 for a form without levels.
    int maxLevel = 0;

    // The reader in two steps, for forms read in units; none for the others, which are read
    // block by block. `unitSpan` gives where unit `unit` of an opened image lies in its file
    // (image->file): -1 when the index holds no such unit or one larger than the reader takes,
    // the refusals of the reader. The size is what the reader decodes the unit from: at most
    // unitRoom, or for CSO and ZSO, whose reader ignores padding past a bound, that bound. `decode`
    // touches nothing but its arguments and a state of `decoderCreate` (one per thread, for one
    // opened image, whose index it may read: forms that keep a unit's way of storage in the index
    // look it up by the unit's number, the others ignore both): it decodes the `size` bytes of unit
    // `unit` into exactly `outSize` bytes at `out` (the unit's blocks' stored bytes, back to back)
    // and returns 0, or the codec's code, also for a unit that gives more or fewer bytes. A unit
    // that passes both is the one the reader serves.
    int (*unitSpan)(const IsoImage* image, uint32_t unit, uint64_t* position,
                    uint32_t* size) = nullptr;
    void* (*decoderCreate)(const IsoImage* image) = nullptr;
    void (*decoderDestroy)(void* state) = nullptr;
    int (*decode)(void* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t outSize) = nullptr;

    // `append` of `count` encoded units at once, whose bytes lie back to back in `data` and
    // whose sizes are `sizes`: the same bytes in fewer writes. None: append one by one.
    int (*appendUnits)(IsoImage* image, const uint8_t* data, const uint32_t* sizes,
                       uint32_t count) = nullptr;

    // For a form whose unit depends on the opened image (CHD: one hunk): the blocks of a unit
    // of `image`, which then stands for unitBlocks; 0 when the image is read block by block
    // only. None: unitBlocks holds for every image.
    uint32_t (*unitBlocksOf)(const IsoImage* image) = nullptr;

    // What `info` shows of an opened image beyond its geometry (CHD: hunks, codecs, tracks,
    // checksums), in order; none for a form with nothing more to say.
    void (*details)(const IsoImage* image, IsoDetailSink sink, void* context) = nullptr;
};

// The blocks of a unit of an opened image of `form`: unitBlocksOf's answer, else unitBlocks.
inline uint32_t isoUnitBlocks(const IsoForm& form, const IsoImage* image) {
    return form.unitBlocksOf ? form.unitBlocksOf(image) : form.unitBlocks;
}

// Every row, in the order the readers are chosen; the last row is the plain single file.
std::span<const IsoForm> isoForms();
// The row of an image's flags: the first row whose flag is set, else the plain row.
const IsoForm& isoFormOf(uint32_t flags);
// The row of a key ("z2"), or none.
const IsoForm* isoFormNamed(const char* key);
