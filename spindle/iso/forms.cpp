// The storage-form table and its look-ups. Each form's functions live in its own source file
// (plain.cpp, z.cpp, z2.cpp, dump.cpp, bz2.cpp, ciso.cpp); they are declared here, beside their
// row, and reached through the table alone.
#include "spindle/iso/forms.h"

#include "spindle/iso/internal.h"

#include <cstring>

// Plain single files and multi-part images (plain.cpp).
int _isoReadBlockPlain(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int _isoStoreBlockPlain(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
int isoOpenParts(IsoImage* image, const uint8_t* header);
int _isoReadBlockMulti(IsoImage* image, uint32_t lsn, uint8_t* buffer);

// Z V1 (z.cpp): read only.
int isoOpenZ(IsoImage* image, const uint8_t* header);
int _isoReadBlockZ(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int isoZUnitSpan(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size);

// Z V2 (z2.cpp).
int isoOpenZ2(IsoImage* image, const uint8_t* header);
int _isoReadBlockZ2(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int isoBeginZ2(IsoImage* image);
int _isoStoreBlockZ2(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
void* isoZ2EncoderCreate(int level);
void isoZ2EncoderDestroy(void* state);
int isoEncodeZ2Block(void* state, const uint8_t* in, uint32_t size, uint8_t* out,
                     uint32_t* outSize);
int isoZ2UnitSpan(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size);
// One zlib stream per block: Z V1 decodes as Z V2 does.
void* isoZlibDecoderCreate(const IsoImage* image);
void isoZlibDecoderDestroy(void* state);
int isoDecodeZlibBlock(void* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                       uint32_t outSize);

// Block dump (dump.cpp).
int isoOpenDump(IsoImage* image, const uint8_t* header);
int _isoReadBlockDump(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int isoBeginDump(IsoImage* image);
int _isoStoreBlockDump(IsoImage* image, uint32_t lsn, const uint8_t* buffer);

// BZ V2 (bz2.cpp).
int isoOpenBZ2(IsoImage* image, const uint8_t* header);
int _isoReadBlockBZ2(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int isoBeginBZ2(IsoImage* image);
int _isoStoreBlockBZ2(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
void* isoBZ2EncoderCreate(int level);
void isoBZ2EncoderDestroy(void* state);
int isoEncodeBZ2Chunk(void* state, const uint8_t* in, uint32_t size, uint8_t* out,
                      uint32_t* outSize);
int isoBZ2UnitSpan(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size);
void* isoBZ2DecoderCreate(const IsoImage* image);
void isoBZ2DecoderDestroy(void* state);
int isoDecodeBZ2Chunk(void* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                      uint32_t outSize);

// CSO and ZSO (ciso.cpp): one reader and one writer for both, apart from their codec.
int isoOpenCso(IsoImage* image, const uint8_t* header);
int isoOpenZso(IsoImage* image, const uint8_t* header);
int _isoReadBlockCiso(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int isoBeginCiso(IsoImage* image);
int _isoStoreBlockCso(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
int _isoStoreBlockZso(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
int isoFinishCiso(IsoImage* image);
void* isoCsoEncoderCreate(int level);
void* isoZsoEncoderCreate(int level);
void isoCisoEncoderDestroy(void* state);
int isoEncodeCisoBlock(void* state, const uint8_t* in, uint32_t size, uint8_t* out,
                       uint32_t* outSize);
int isoAppendCiso(IsoImage* image, const uint8_t* data, uint32_t size);
int isoCisoUnitSpan(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size);
void* isoCisoDecoderCreate(const IsoImage* image);
void isoCisoDecoderDestroy(void* state);
int isoDecodeCisoBlock(void* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                       uint32_t outSize);

#ifdef SPINDLE_WITH_CHD
// CHD (chd_form.cpp): read only, in units of one hunk.
int isoOpenChd(IsoImage* image, const uint8_t* header);
int _isoReadBlockChd(IsoImage* image, uint32_t lsn, uint8_t* buffer);
uint32_t isoChdUnitBlocks(const IsoImage* image);
void isoChdDetails(const IsoImage* image, IsoDetailSink sink, void* context);
int isoChdUnitSpan(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size);
void* isoChdDecoderCreate(const IsoImage* image);
void isoChdDecoderDestroy(void* state);
int isoDecodeChdUnit(void* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                     uint32_t outSize);
#endif

namespace {
// In the order the readers are chosen: the containers before IMGF_MULTI, which a container
// never carries, and the plain single file last. Detection tests the name rows first, then the
// magic rows, then probes the plain geometries, then looks for parts.
// clang-format off
constexpr IsoForm formTable[] = {
    // flag, name, key, detect, magic, suffix, table entry bytes and blocks, unit blocks and room,
    // open, read, begin, store, finish, encoder create and destroy, encode, append, highest level,
    // unit span, decoder create and destroy, decode, append of several units
    {IMGF_Z, "Z V1", "z", IsoDetect::Name, nullptr, ".Z", 6, 1, 1, ISO_Z_BUFFER_SIZE,
     isoOpenZ, _isoReadBlockZ, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, 0,
     isoZUnitSpan, isoZlibDecoderCreate, isoZlibDecoderDestroy, isoDecodeZlibBlock, nullptr},
    {IMGF_Z2, "Z V2", "z2", IsoDetect::Magic, "Z V2", ".Z2", 4, 1, 1, ISO_Z2_BUFFER_SIZE,
     isoOpenZ2, _isoReadBlockZ2, isoBeginZ2, _isoStoreBlockZ2, nullptr,
     isoZ2EncoderCreate, isoZ2EncoderDestroy, isoEncodeZ2Block, isoAppendTableEntry, 0,
     isoZ2UnitSpan, isoZlibDecoderCreate, isoZlibDecoderDestroy, isoDecodeZlibBlock,
     isoAppendTableEntries},
    {IMGF_DUMP, "block dump", "dump", IsoDetect::Magic, "BDV2", nullptr, 0, 0, 0, 0,
     isoOpenDump, _isoReadBlockDump, isoBeginDump, _isoStoreBlockDump, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {IMGF_MULTI, "multi-part", "multi", IsoDetect::Parts, nullptr, nullptr, 0, 0, 0, 0,
     isoOpenParts, _isoReadBlockMulti, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {IMGF_BZ2, "BZ V2", "bz2", IsoDetect::Magic, "BZV2", ".BZ2", 4, ISO_BZ2_CHUNK_BLOCKS,
     ISO_BZ2_CHUNK_BLOCKS, ISO_BZ2_BUFFER_SIZE,
     isoOpenBZ2, _isoReadBlockBZ2, isoBeginBZ2, _isoStoreBlockBZ2, nullptr,
     isoBZ2EncoderCreate, isoBZ2EncoderDestroy, isoEncodeBZ2Chunk, isoAppendTableEntry, 0,
     isoBZ2UnitSpan, isoBZ2DecoderCreate, isoBZ2DecoderDestroy, isoDecodeBZ2Chunk,
     isoAppendTableEntries},
    {IMGF_CSO, "CSO", "cso", IsoDetect::Magic, "CISO", ".cso", 0, 0, 1, ISO_CISO_UNIT_ROOM,
     isoOpenCso, _isoReadBlockCiso, isoBeginCiso, _isoStoreBlockCso, isoFinishCiso,
     isoCsoEncoderCreate, isoCisoEncoderDestroy, isoEncodeCisoBlock, isoAppendCiso, 12,
     isoCisoUnitSpan, isoCisoDecoderCreate, isoCisoDecoderDestroy, isoDecodeCisoBlock, nullptr},
    {IMGF_ZSO, "ZSO", "zso", IsoDetect::Magic, "ZISO", ".zso", 0, 0, 1, ISO_CISO_UNIT_ROOM,
     isoOpenZso, _isoReadBlockCiso, isoBeginCiso, _isoStoreBlockZso, isoFinishCiso,
     isoZsoEncoderCreate, isoCisoEncoderDestroy, isoEncodeCisoBlock, isoAppendCiso, 12,
     isoCisoUnitSpan, isoCisoDecoderCreate, isoCisoDecoderDestroy, isoDecodeCisoBlock, nullptr},
#ifdef SPINDLE_WITH_CHD
    // Detected by the first four bytes of "MComprHD"; the reader checks all eight. Its unit,
    // one hunk, depends on the image.
    {IMGF_CHD, "CHD", "chd", IsoDetect::Magic, "MComprHD", ".chd", 0, 0, 0, 0,
     isoOpenChd, _isoReadBlockChd, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, 0,
     isoChdUnitSpan, isoChdDecoderCreate, isoChdDecoderDestroy, isoDecodeChdUnit, nullptr,
     isoChdUnitBlocks, isoChdDetails},
#endif
    {0, "plain", "plain", IsoDetect::Probe, nullptr, nullptr, 0, 0, 0, 0,
     nullptr, _isoReadBlockPlain, nullptr, _isoStoreBlockPlain, nullptr,
     nullptr, nullptr, nullptr, nullptr},
};
// clang-format on

static_assert(formTable[std::size(formTable) - 1].flag == 0, "the plain row ends the table");
} // namespace

std::span<const IsoForm> isoForms() {
    return formTable;
}

const IsoForm& isoFormOf(uint32_t flags) {
    for (const IsoForm& form : formTable)
        if (form.flag == 0 || (flags & form.flag) != 0)
            return form;
    return formTable[std::size(formTable) - 1];
}

const IsoForm* isoFormNamed(const char* key) {
    for (const IsoForm& form : formTable)
        if (std::strcmp(form.key, key) == 0)
            return &form;
    return nullptr;
}
