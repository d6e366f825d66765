// The storage-form table: one row per way an image can be stored, in the order the readers
// are chosen. Everything the library, the drive, the dialog and the tool need to know about a
// form is in its row: how it is named and detected, its table file, how it is read and
// written, and for a form stored in units what the unit engine (units.cpp) needs of it.
//
// Adding a storage form is one source file that defines its row (`const IsoForm isoFormX`,
// declared below) with its helpers static, and one pointer in the list of forms.cpp. A form
// stored in units gives the unit engine only what is its own: its header and index (open,
// begin, finish), where a unit lies (unitSpan, unitBlocksOf), its codec (decoder and encoder),
// how an encoded unit joins the image (append, writeUnitOf) and its lines (tellUnit); its
// `read` is isoUnitRead and its `store` isoUnitStore, and the engine does the rest: in
// isoReadBlock and isoStoreBlock one unit at a time, and in the tool's pipeline as stages
// spread over threads. z2.cpp is the smallest such row.
#pragma once

#include "spindle/image/image.h"
#include "spindle/image/tracks.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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

// What keeps the unit engine from reading or writing a unit, for the row's lines.
enum class IsoUnitFault : uint8_t {
    None,
    Past,       // the block lies past the image's blocks, or the image has no index
    Missing,    // the index holds no such unit
    Unfit,      // the index gives the unit a place the reader does not take
    Unread,     // its stored bytes did not arrive
    Undecoded,  // its codec refused them (`result`)
    Unencoded,  // the encoder refused the unit (`result`)
    OutOfOrder, // a block stored out of order (`unit`: the block that comes next)
};
struct IsoUnitTrouble {
    IsoUnitFault fault;
    uint32_t lsn;  // the block asked for or stored
    uint32_t unit; // its unit
    uint64_t position;
    uint32_t size;
    int result;
};

// A form's encoder and decoder states, made by its row and handed back to it: distinct types,
// so that neither is given where the other is taken.
struct IsoEncoder;
struct IsoDecoder;

// Where an image's stored bytes are, beside its blocks.
enum class IsoStoredIn : uint8_t {
    Blocks,    // the blocks are all the form stores
    Files,     // a plain file's bytes: the image's own files (a plain single file, the parts of a
               // multi-part image), which a caller may read as they are
    Expansion, // a plain file's bytes: a file's expansion (gzip), read only through the blocks
};
// One plain file's bytes (a file, a part, an expansion) and which of them the blocks hold: those
// from byte `offset` on, in whole blocks.
struct IsoStoredFile {
    uint64_t bytes = 0;   // its length
    uint64_t header = 0;  // the bytes before block 0, held by no block
    uint64_t heldEnd = 0; // where the bytes of its last whole block end; no block holds those after
    uint64_t lead = 0;    // the bytes its first block holds before the file's start (zeros)
};
// The stored file of `bytes` bytes whose `blocks` blocks of `blocksize` start at byte `offset`
// (before the file's start where negative).
IsoStoredFile isoStoredFileOf(uint64_t bytes, int64_t offset, uint64_t blocks, uint32_t blocksize);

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
    // The bytes no block holds, which every form tells: none for a form whose blocks are all it
    // stores; for one whose stored image is a plain file's bytes, each file's (storedFiles of
    // them: one, or each part's) as it is now.
    IsoStoredIn storedIn = IsoStoredIn::Blocks;
    int storedFiles = 0;
    IsoStoredFile stored[ISO_MAX_PARTS] = {};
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

    // The codec of a form written in units, for the unit engine (units.cpp), which gathers
    // blocks into units, encodes them and appends them in order: in isoStoreBlock (the row's
    // `store` is isoUnitStore) and spread over threads in the tool. `encode` touches nothing but
    // its arguments and a state of `encoderCreate` (one per thread, for the created image
    // `target`: its level, options and geometry): it encodes `size` bytes into `out` with room
    // for the unit's room (writeUnitOf), sets `*outSize`, and returns 0 or the codec's code.
    // `append` (one thread, units in order) writes an encoded unit to the image's files.
    IsoEncoder* (*encoderCreate)(const IsoImage* target) = nullptr;
    void (*encoderDestroy)(IsoEncoder* state) = nullptr;
    int (*encode)(IsoEncoder* state, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t* outSize) = nullptr;
    int (*append)(IsoImage* image, const uint8_t* data, uint32_t size) = nullptr;
    // `encode` of the unit numbered `unit` (from 0, in block order), for a form that finds a
    // unit equal to an earlier one before its codec runs (CHD: only new hunks are encoded; a
    // repeat goes to `append` as the bytes it holds). Any thread, units in any order; the bytes
    // `append` writes are the same in every order. None: `encode`.
    int (*encodeAt)(IsoEncoder* state, uint64_t unit, const uint8_t* in, uint32_t size,
                    uint8_t* out, uint32_t* outSize) = nullptr;
    // The highest compression level the encoder takes (from 1), 0 for a form without levels.
    int maxLevel = 0;

    // The reader of a form read in units, for the unit engine, which locates a block's unit,
    // reads its stored bytes, decodes and holds it, and serves the block from it: in
    // isoReadBlock (the row's `read` is isoUnitRead) and spread over threads in the tool.
    // `unitSpan` gives where unit `unit` of an opened image lies in its file (isoReadAt), or
    // the fault that keeps it from being read: no such unit in the index, or one larger than
    // the reader takes. The size is what the unit is decoded from: at most the room of a unit,
    // or for CSO and ZSO, whose reader ignores padding past a bound, that bound. `decode`
    // touches nothing but its arguments and a state of `decoderCreate` (one per thread, for one
    // opened image, whose index it may read: forms that keep a unit's way of storage in the index
    // look it up by the unit's number, the others ignore both): it decodes the `size` bytes of unit
    // `unit` into exactly `outSize` bytes at `out` (the unit's blocks' stored bytes, back to back)
    // and returns 0, or the codec's code, also for a unit that gives more or fewer bytes. A unit
    // that passes both is the one the reader serves.
    IsoUnitFault (*unitSpan)(const IsoImage* image, uint32_t unit, uint64_t* position,
                             uint32_t* size) = nullptr;
    IsoDecoder* (*decoderCreate)(const IsoImage* image) = nullptr;
    void (*decoderDestroy)(IsoDecoder* state) = nullptr;
    int (*decode)(IsoDecoder* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t outSize) = nullptr;
    // Where the units of an opened image end in its file: the engine then reads units that
    // follow each other with those after them in one read (the read-ahead window). None: each
    // unit is read alone.
    uint64_t (*unitsEnd)(const IsoImage* image) = nullptr;
    // The form's console lines and reason for a unit the engine could not read or write.
    void (*tellUnit)(IsoImage* image, const IsoUnitTrouble& trouble) = nullptr;
    // The engine refuses a block stored out of order (the form's index follows the order).
    bool unitsInOrder = false;

    // `append` of `count` encoded units at once, whose bytes lie back to back in `data` and
    // whose sizes are `sizes`: the same bytes in fewer writes. None: append one by one.
    int (*appendUnits)(IsoImage* image, const uint8_t* data, const uint32_t* sizes,
                       uint32_t count) = nullptr;

    // The blocks of a unit of the opened image `image` (CHD: one hunk; CSO and ZSO: one block
    // of the header's size); 0 when the image is read block by block only. None: the form is
    // not read in units.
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
    // The blocks of a unit of the created image `target` and the room of an encoded one, once
    // its geometry is set (CHD: one hunk, whose size and frames come from the write options and
    // the geometry; CSO and ZSO: one block of the chosen or default size); false when the image
    // is not ready to be written. None: the form is not written in units.
    bool (*writeUnitOf)(const IsoImage* target, uint32_t* blocks, uint32_t* room) = nullptr;
    // Whether `options` can write a source of this geometry and content type; false with the
    // reason in `why` (size bytes). None: the form takes no options and ignores them.
    bool (*checkOptions)(const IsoWriteOptions& options, uint32_t blockofs, uint32_t blocksize,
                         int32_t sourceType, char* why, size_t size) = nullptr;
    // The form keeps every byte of a raw sector, so a copy into it reads the source's blocks as
    // stored (isoServeStoredHeaders), without the CD sector header the drive is given.
    bool keepsStoredHeaders = false;

    // What a conversion (spindle/image/convert/) asks of the row. The form writes a disc of
    // tracks as its frames and keeps the track list (isoWriteTracksOf); it is written against a
    // parent image; it takes the bytes of its unit from the caller (IsoWriteOptions::blockBytes).
    bool writesTracks = false;
    bool takesParent = false;
    bool takesBlockSize = false;
    // A decompression's default target is the source name with the suffix cut, nothing added.
    bool cutNameOnly = false;
    // The image is a sheet that names the files of its tracks: it holds nothing compressed, and
    // a decompression copies its set.
    bool namesFiles = false;
};

// The blocks of a unit of a created image of `form` and the room of an encoded one: false
// when the form is not written in units or the image is not ready.
inline bool isoWriteUnit(const IsoForm& form, const IsoImage* target, uint32_t* blocks,
                         uint32_t* room) {
    *blocks = 0;
    *room = 0;
    return form.writeUnitOf && form.writeUnitOf(target, blocks, room) && *blocks != 0;
}

// The blocks of a unit of an opened image of `form`: 0 when it is not read in units.
inline uint32_t isoUnitBlocks(const IsoForm& form, const IsoImage* image) {
    return form.unitBlocksOf ? form.unitBlocksOf(image) : 0;
}

// The unit engine's stages (units.cpp), which isoReadBlock and isoStoreBlock run one after the
// other and the tool's pipeline spreads over threads: for the reader, whether an opened image
// is read in units, where a unit lies, and a decoder per thread; for the writer, an encoder per
// thread and the appending of encoded units in order.
bool isoReadsInUnits(const IsoImage* image);
IsoUnitFault isoUnitSpan(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size);
IsoDecoder* isoUnitDecoderCreate(const IsoImage* image);
void isoUnitDecoderDestroy(const IsoImage* image, IsoDecoder* decoder);
int isoUnitDecode(const IsoImage* image, IsoDecoder* decoder, uint32_t unit, const uint8_t* in,
                  uint32_t size, uint8_t* out, uint32_t outSize);
IsoEncoder* isoUnitEncoderCreate(const IsoImage* target);
void isoUnitEncoderDestroy(const IsoImage* target, IsoEncoder* encoder);
int isoUnitEncode(const IsoImage* target, IsoEncoder* encoder, const uint8_t* in, uint32_t size,
                  uint8_t* out, uint32_t* outSize);
// isoUnitEncode of the unit numbered `unit` of the target: through the row's `encodeAt` where it
// has one, so that a unit equal to an earlier one is not encoded again.
int isoUnitEncodeAt(const IsoImage* target, IsoEncoder* encoder, uint64_t unit, const uint8_t* in,
                    uint32_t size, uint8_t* out, uint32_t* outSize);
// A decoder or encoder its holder destroys by letting go of it, with the image it was made for
// (which outlives it): isoUnitDecoderHold and isoUnitEncoderHold make one, none inside when the
// form reads or writes no units or the state could not be made.
struct IsoUnitDecoderRelease {
    const IsoImage* image;
    void operator()(IsoDecoder* decoder) const { isoUnitDecoderDestroy(image, decoder); }
};
struct IsoUnitEncoderRelease {
    const IsoImage* target;
    void operator()(IsoEncoder* encoder) const { isoUnitEncoderDestroy(target, encoder); }
};
using IsoDecoderHandle = std::unique_ptr<IsoDecoder, IsoUnitDecoderRelease>;
using IsoEncoderHandle = std::unique_ptr<IsoEncoder, IsoUnitEncoderRelease>;
inline IsoDecoderHandle isoUnitDecoderHold(const IsoImage* image) {
    return IsoDecoderHandle(isoUnitDecoderCreate(image), IsoUnitDecoderRelease{image});
}
inline IsoEncoderHandle isoUnitEncoderHold(const IsoImage* target) {
    return IsoEncoderHandle(isoUnitEncoderCreate(target), IsoUnitEncoderRelease{target});
}
// Appends `count` encoded units that lie in slots of `slot` bytes from `data`, their lengths in
// `sizes`, in order (moving them together first where the form appends them at once). 0, or -1
// with the unit that failed in `*failedUnit` (the first, for a form that appends them at once).
int isoUnitAppend(IsoImage* target, uint8_t* data, uint32_t slot, const uint32_t* sizes,
                  uint32_t count, uint32_t* failedUnit);

// The rows, each defined in its form's own source file.
extern const IsoForm isoFormZ;     // z.cpp
extern const IsoForm isoFormCue;   // cue_image.cpp
extern const IsoForm isoFormZ2;    // z2.cpp
extern const IsoForm isoFormDump;  // dump.cpp
extern const IsoForm isoFormMulti; // plain.cpp
extern const IsoForm isoFormBZ2;   // bz2.cpp
extern const IsoForm isoFormCso;   // ciso.cpp
extern const IsoForm isoFormZso;   // ciso.cpp
extern const IsoForm isoFormCso2;  // ciso.cpp
extern const IsoForm isoFormDax;   // dax.cpp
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
