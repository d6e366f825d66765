// The storage-form table: one row per way an image can be stored, in the order the readers
// are chosen. Everything the library, the drive, the dialog and the tool need to know about a
// form is in its row: how it is named and detected, its table file, how it is read and
// written, and the two steps of its writer and its reader that a caller may spread over threads.
//
// Adding a storage form is one source file that defines its row (`const IsoForm isoFormX`,
// declared below) with its helpers static, and one pointer in the list of forms.cpp.
#pragma once

#include "spindle/image/image.h"
#include "spindle/image/tracks.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Where a form's `details` go: one (name, value) pair at a time.
using IsoDetailSink = void (*)(void* context, const char* name, const char* value);

// What a form's `check` is given: where it tells each check's outcome (one line, whether it
// holds), and how far it has come (`done` of `total` units; false asks it to stop).
struct IsoCheckHooks {
    void* context = nullptr;
    void (*tell)(void* context, bool holds, const char* line) = nullptr;
    bool (*progress)(void* context, uint64_t done, uint64_t total) = nullptr;
};
// What a form's `check` found.
enum class IsoCheckResult : uint8_t { Holds, Fails, Stopped };

// How isoOpen recognises a form.
enum class IsoDetect : uint8_t {
    Probe, // the plain geometries are probed (plain single files)
    Name,  // the path ends in the row's suffix
    Magic, // the file begins with the row's four-byte magic
    Parts, // a plain image whose name ends in I00: the part files I00 to I07
};

// A form's encoder and decoder states, made by its row and handed back to it: distinct types,
// so that neither is given where the other is taken.
struct IsoEncoder;
struct IsoDecoder;

// What an opened image's form keeps that a caller may show: files and records.
struct IsoFormFacts {
    int parts = 1;             // files that hold the blocks
    int64_t records = -1;      // block dump: the records loaded; -1 for other forms
    int64_t indexEntries = -1; // entries of the index loaded; -1 for a form without one
    // Of those, the entries held in memory: the others lie in holes of a sparse file and read
    // as zeros; for a block dump, the distinct blocks its index holds. -1 for a form that holds
    // every entry it loads.
    int64_t indexHeld = -1;
    int64_t heldUnit = -1;                  // the unit held decoded in memory, -1 for none
    uint64_t indexWords = 0;                // block dump: words allocated for its look-up index
    uint32_t partFirst[ISO_MAX_PARTS] = {}; // multi-part: each part's first and last block
    uint32_t partLast[ISO_MAX_PARTS] = {};
    // A plain single file and each part of a multi-part image: the file's length in bytes, as
    // found when the image was opened (the bytes before block 0 and after the last whole block
    // included); 0 for the other forms.
    uint64_t fileBytes[ISO_MAX_PARTS] = {};
};

struct IsoForm {
    uint32_t flag = 0;          // IMGF_*; 0 for a plain single file
    const char* name = nullptr; // as the tool shows it: "plain", "Z V2", ...
    const char* key = nullptr;  // short name for options and scripts: "plain", "z2", ...
    IsoDetect detect = IsoDetect::Magic;
    const char* magic = nullptr; // four bytes at byte 0 (IsoDetect::Magic), else none
    const char* suffix =
        nullptr;             // what a compression into this form appends and a decompression cuts
    uint32_t entryBytes = 0; // bytes per entry of the ".table" file, 0 without a table file
    uint32_t entryBlocks = 0;
    // Units: a unit of `unitBlocks` blocks (the last one may be shorter) is stored encoded in
    // at most `unitRoom` bytes. 0 for a form that is neither read nor written in units.
    uint32_t unitBlocks = 0;
    uint32_t unitRoom = 0;

    // isoOpen, for forms other than Probe: takes the form's header (the first 16 bytes of the
    // file; zeros where a short file ends) and loads its index into the image's state. -1
    // refuses the image; a missing index may also show in the volume check that follows. The
    // Parts row answers 0 without taking the image when its name is not a part's.
    int (*open)(IsoImage* image, const uint8_t* header) = nullptr;
    int (*read)(IsoImage* image, uint32_t lsn, uint8_t* buffer) = nullptr;
    // isoBlockMayHold for this form; none: the form answers true.
    bool (*mayHold)(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                    uint32_t count) = nullptr;
    // The form places the sector headers (sync, address, mode) of its blocks itself: isoReadBlock
    // and isoPlaceDriveHeader add none, not even where the stored bytes hold none. The blocks of
    // an image with a track list always do, whatever the row says.
    bool ownHeaders = false;
    // The image's track list (isoTracks) and where a block lies in it (isoTrackAt); none for a
    // form whose images are one data track from block 0.
    std::span<const IsoTrack> (*tracks)(const IsoImage* image) = nullptr;
    bool (*trackAt)(const IsoImage* image, uint32_t lsn, IsoTrackPosition* position) = nullptr;
    // isoReadTrackSector: block `lsn` of a track list as its track's file holds it.
    int (*readTrackSector)(IsoImage* image, uint32_t lsn, uint8_t* out) = nullptr;
    // Frees the state the form's open or begin made (none: the form keeps none).
    void (*release)(void* state) = nullptr;
    // What the image's state says, for the tool's info (none: the defaults of IsoFormFacts).
    void (*facts)(const IsoImage* image, IsoFormFacts* facts) = nullptr;

    // Writing; none for a form that is only read. `begin` runs in isoSetGeometry once the
    // geometry is set (headers, buffers); `finish` in isoFinish.
    int (*begin)(IsoImage* image) = nullptr;
    int (*store)(IsoImage* image, uint32_t lsn, const uint8_t* buffer) = nullptr;
    int (*finish)(IsoImage* image) = nullptr;

    // The writer in two steps, for forms written in units. `encode` touches nothing but its
    // arguments and a state of `encoderCreate` (one per thread): it encodes `size` bytes into
    // `out` with room for unitRoom bytes, sets `*outSize`, and returns 0 or the codec's code.
    // `append` (one thread, units in order) writes an encoded unit to the image's files, as
    // isoStoreBlock would have. Both together write the same bytes as isoStoreBlock.
    // `level` 0 is the form's default; forms without levels ignore it.
    IsoEncoder* (*encoderCreate)(int level) = nullptr;
    void (*encoderDestroy)(IsoEncoder* state) = nullptr;
    int (*encode)(IsoEncoder* state, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t* outSize) = nullptr;
    int (*append)(IsoImage* image, const uint8_t* data, uint32_t size) = nullptr;
    // The highest compression level the encoder takes (from 1), 0 for a form without levels.
    int maxLevel = 0;

    // The reader in two steps, for forms read in units; none for the others, which are read
    // block by block. `unitSpan` gives where unit `unit` of an opened image lies in its file
    // (isoReadAt): -1 when the index holds no such unit or one larger than the reader takes,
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
    IsoDecoder* (*decoderCreate)(const IsoImage* image) = nullptr;
    void (*decoderDestroy)(IsoDecoder* state) = nullptr;
    int (*decode)(IsoDecoder* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t outSize) = nullptr;

    // `append` of `count` encoded units at once, whose bytes lie back to back in `data` and
    // whose sizes are `sizes`: the same bytes in fewer writes. None: append one by one.
    int (*appendUnits)(IsoImage* image, const uint8_t* data, const uint32_t* sizes,
                       uint32_t count) = nullptr;

    // For a form whose unit depends on the opened image (CHD: one hunk; CSO and ZSO: one block
    // of the header's size): the blocks of a unit of `image`, which then stands for
    // unitBlocks; 0 when the image is read block by block only. None: unitBlocks holds for
    // every image.
    uint32_t (*unitBlocksOf)(const IsoImage* image) = nullptr;

    // What `info` shows of an opened image beyond its geometry and facts (CHD: hunks, codecs,
    // tracks, checksums), in order; none for a form with nothing more to say.
    void (*details)(const IsoImage* image, IsoDetailSink sink, void* context) = nullptr;

    // verify of one image: the form's own integrity check, which decodes every stored unit
    // and so stands in for reading the blocks one by one (CHD: every hunk's CRC-16, the map's
    // CRC, the SHA-1s of the data and of the metadata). Each check's outcome goes to `tell`,
    // failures first as they are found. None: verify reads the blocks and checks what they
    // carry.
    IsoCheckResult (*check)(IsoImage* image, const IsoCheckHooks& hooks) = nullptr;
    // For a form whose written unit depends on the created image (CHD: one hunk, whose size and
    // frames come from the write options and the geometry; CSO and ZSO: one block of the chosen
    // or default size): the blocks of a unit and the room of an encoded one, once the geometry
    // is set; false when the image is not ready to be written. None: unitBlocks and unitRoom
    // hold.
    bool (*writeUnitOf)(const IsoImage* target, uint32_t* blocks, uint32_t* room) = nullptr;
    // An encoder for the created image `target` (its options and geometry), in place of
    // encoderCreate; none: encoderCreate with the image's level.
    IsoEncoder* (*encoderCreateFor)(const IsoImage* target) = nullptr;
    // Whether `options` can write a source of this geometry and content type; false with the
    // reason in `why` (size bytes). None: the form takes no options and ignores them.
    bool (*checkOptions)(const IsoWriteOptions& options, uint32_t blockofs, uint32_t blocksize,
                         int32_t sourceType, char* why, size_t size) = nullptr;
    // The form keeps every byte of a raw sector, so a copy into it reads the source's blocks as
    // stored (isoServeStoredHeaders), without the CD sector header the drive is given.
    bool keepsStoredHeaders = false;
};

// The blocks of a unit of a created image of `form` and the room of an encoded one: 0 when the
// form is not written in units.
inline bool isoWriteUnit(const IsoForm& form, const IsoImage* target, uint32_t* blocks,
                         uint32_t* room) {
    if (form.writeUnitOf)
        return form.writeUnitOf(target, blocks, room);
    *blocks = form.unitBlocks;
    *room = form.unitRoom;
    return form.unitBlocks != 0;
}

// The blocks of a unit of an opened image of `form`: unitBlocksOf's answer, else unitBlocks.
inline uint32_t isoUnitBlocks(const IsoForm& form, const IsoImage* image) {
    return form.unitBlocksOf ? form.unitBlocksOf(image) : form.unitBlocks;
}

// The rows, each defined in its form's own source file.
extern const IsoForm isoFormZ;     // z.cpp
extern const IsoForm isoFormCue;   // cue_image.cpp
extern const IsoForm isoFormZ2;    // z2.cpp
extern const IsoForm isoFormDump;  // dump.cpp
extern const IsoForm isoFormMulti; // plain.cpp
extern const IsoForm isoFormBZ2;   // bz2.cpp
extern const IsoForm isoFormCso;   // ciso.cpp
extern const IsoForm isoFormZso;   // ciso.cpp
extern const IsoForm isoFormChd;   // chd_form.cpp (with SPINDLE_WITH_CHD)
extern const IsoForm isoFormGzip;  // gzip/gzip_form.cpp
extern const IsoForm isoFormPlain; // plain.cpp

// The ordered list of rows, walked as rows: `for (const IsoForm& form : isoForms())`.
struct IsoFormList {
    std::span<const IsoForm* const> rows;
    struct Iterator {
        const IsoForm* const* at;
        const IsoForm& operator*() const { return **at; }
        Iterator& operator++() {
            ++at;
            return *this;
        }
        bool operator==(const Iterator& other) const { return at == other.at; }
    };
    Iterator begin() const { return {rows.data()}; }
    Iterator end() const { return {rows.data() + rows.size()}; }
    size_t size() const { return rows.size(); }
    const IsoForm& operator[](size_t n) const { return *rows[n]; }
};
// Every row, in the order the readers are chosen; the last row is the plain single file.
IsoFormList isoForms();
// The row of an image's flags: the first row whose flag is set, else the plain row.
const IsoForm& isoFormOf(uint32_t flags);
// The row of a key ("z2"), or none.
const IsoForm* isoFormNamed(const char* key);
// What the image's form says of its state (IsoFormFacts).
IsoFormFacts isoFormFacts(const IsoImage* image);
