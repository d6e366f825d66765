// The CHD row of the storage-form table: the image record's side of the CHD reader (chd.h),
// whose state is the form's state behind the record.
#include "spindle/image/chd/chd.h"
#include "spindle/image/chd/chd_write.h"
#include "spindle/image/forms.h"
#include "spindle/image/internal.h"

#include <cstring>
#include <new>

namespace {
// The form's state: the reader's of an opened image, or the writer's of a created one.
struct ChdFormState {
    ChdState* reader = nullptr;
    ChdWriter* writer = nullptr;
};

ChdState* stateOf(const IsoImage* image) {
    const auto* state = isoStateOf<ChdFormState>(image);
    return state ? state->reader : nullptr;
}

ChdWriter* writerOf(const IsoImage* image) {
    const auto* state = isoStateOf<ChdFormState>(image);
    return state ? state->writer : nullptr;
}

// A disc of several tracks is a CD when its first data track's block 16 holds a volume
// descriptor, refused when it does not, and an audio disc without a data track, as a cue
// sheet's disc.
int decideDiscType(IsoImage* image, ChdState* state) {
    for (const IsoTrack& track : chdTracks(state)) {
        if (track.type == IsoTrackType::Audio)
            continue;
        uint8_t sector[ISO_RAW_BUFFER_SIZE] = {};
        uint32_t lsn = track.start + 16;
        // The descriptor's identifier follows its type byte, the first byte of the user data.
        if (lsn < track.start + track.length && chdReadSector(state, lsn, sector) == 0 &&
            std::memcmp(sector + 25, "CD001", 5) == 0) {
            image->type = IMAGE_CD;
            return 0;
        }
        isoFail(image, IsoErrorCode::NoVolume, "%s: track %d holds no ISO 9660 volume", image->path,
                int(track.number));
        return -1;
    }
    image->type = IMAGE_AUDIO;
    return 0;
}

int openChd(IsoImage* image, const uint8_t*) {
    // The reader's refusal names the file and says why.
    IsoReason refusal;
    ChdState* state = chdOpen(isoFileOf(image), image->path, &refusal);
    if (!state) {
        if (refusal.code != IsoErrorCode::None)
            isoFail(image, refusal.code, "%s", refusal.text);
        else
            isoFail(image, IsoErrorCode::BadHeader, "%s: not a CHD image this drive reads",
                    image->path);
        return -1;
    }
    auto* formState = new (std::nothrow) ChdFormState{state, nullptr};
    if (!formState) {
        chdRelease(state);
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    isoRecordOf(image).state = formState;
    ChdGeometry geometry = chdGeometry(state);
    if (!isoGeometryFits(geometry.blockofs, geometry.blocksize)) {
        isoFail(image, IsoErrorCode::BadHeader, "%s: its sectors do not fit a raw sector",
                image->path);
        return -1;
    }
    image->offset = 0;
    image->blockofs = geometry.blockofs;
    image->blocksize = geometry.blocksize;
    image->blocks = geometry.blocks;
    if (!chdTracks(state).empty())
        return decideDiscType(image, state);
    // A CD of one audio track holds no volume: it is an audio disc, as its sheet is.
    IsoSoleTrack sole;
    if (chdSoleTrack(state, &sole) && sole.track.type == IsoTrackType::Audio)
        image->type = IMAGE_AUDIO;
    return 0;
}

// A block that did not read: past the end, or its hunk's fault (the reader's line says which).
// -1.
int failedRead(IsoImage* image, uint32_t lsn) {
    if (lsn >= image->blocks)
        isoFail(image, IsoErrorCode::OutOfRange, "block %u lies past the end: the image has %u",
                lsn, image->blocks);
    else
        isoFail(image, IsoErrorCode::Damaged, "block %u: its hunk cannot be read or decoded", lsn);
    return -1;
}

// A raw mode 1 track is served 8 bytes early, as the drive takes its plain .bin: the bytes
// before a sector are the last 8 of the sector before it, zeros before the first.
constexpr uint32_t EARLY = 8, SECTOR = 2352;
bool servedEarly(const IsoImage* image, uint32_t lsn) {
    return image->blockofs == EARLY && image->blocksize == SECTOR && lsn != 0 &&
           lsn < image->blocks && !isoRecordOf(image).storedHeaders;
}

int servePreviousTail(IsoImage* image, ChdState* state, uint32_t lsn, uint8_t* buffer) {
    if (!servedEarly(image, lsn))
        return 0;
    uint8_t previous[CHD_FRAME_BYTES];
    if (chdReadBlock(state, lsn - 1, previous) != 0) {
        isoFail(image, IsoErrorCode::Damaged, "block %u: its hunk cannot be read or decoded",
                lsn - 1);
        return -1;
    }
    std::memcpy(buffer, previous + SECTOR - EARLY, EARLY);
    return 0;
}

// A CHD whose blocks start at a hunk's start reads through the unit engine, one hunk a unit:
// the engine holds the hunk decoded last and serves its blocks. The block before a raw mode 1
// sector is read first, as the reader's own path does: in order, each hunk is decoded once.
int readChdUnits(IsoImage* image, uint32_t lsn, uint8_t* buffer, uint32_t per) {
    if (!servedEarly(image, lsn))
        return isoUnitRead(image, lsn, buffer);
    uint8_t tail[EARLY];
    uint32_t before = lsn - 1;
    if (const uint8_t* held = isoUnitHeld(image, before / per)) {
        std::memcpy(tail, held + size_t(before % per) * SECTOR + SECTOR - EARLY, EARLY);
    } else {
        uint8_t previous[ISO_RAW_BUFFER_SIZE];
        if (isoUnitRead(image, before, previous) != 0)
            return -1;
        std::memcpy(tail, previous + SECTOR, EARLY);
    }
    if (isoUnitRead(image, lsn, buffer) != 0)
        return -1;
    std::memcpy(buffer, tail, EARLY);
    return 0;
}

// A block of a disc of several tracks: its frame's hunk through the unit engine (a unit a
// hunk, whole), the sector laid out from it as the reader lays it.
int readDiscBlock(IsoImage* image, const ChdState* state, uint32_t lsn, uint8_t* buffer) {
    ChdDiscPlace place;
    if (!chdDiscPlace(state, lsn, &place)) {
        chdTellPast(state, lsn);
        return failedRead(image, lsn);
    }
    const uint8_t* frame = nullptr;
    if (place.held) {
        const uint8_t* hunk = isoUnitLoad(image, place.hunk, chdContainer(state).hunkbytes, lsn);
        if (!hunk)
            return -1;
        frame = hunk + place.at;
    }
    chdLaySector(state, lsn, place.track, frame, buffer, isoRecordOf(image).storedHeaders);
    return 0;
}

int readChd(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    ChdState* state = stateOf(image);
    if (!state)
        return -1;
    if (!chdTracks(state).empty())
        return readDiscBlock(image, state, lsn, buffer);
    if (uint32_t per = chdUnitBlocks(state))
        return readChdUnits(image, lsn, buffer, per);
    std::memset(buffer, 0, image->blockofs);
    // The block before first: read in order, each hunk is decoded once.
    if (servePreviousTail(image, state, lsn, buffer) != 0)
        return -1;
    if (chdReadBlock(state, lsn, buffer + image->blockofs) != 0)
        return failedRead(image, lsn);
    return 0;
}

// The engine's fault with a hunk: the reader's line where the reader's own path tells one (a
// hunk's codec and CRC lines are the decoder's), and the reason.
void tellChdUnit(IsoImage* image, const IsoUnitTrouble& trouble) {
    const ChdState* state = stateOf(image);
    if (state && trouble.fault == IsoUnitFault::Past)
        chdTellPast(state, trouble.lsn);
    else if (state && trouble.fault == IsoUnitFault::Unread)
        chdTellUnread(state, trouble.unit);
    failedRead(image, trouble.lsn);
}

uint64_t unitsEndOfChd(const IsoImage* image) {
    const ChdState* state = stateOf(image);
    return state ? chdContainer(state).fileBytes : 0;
}

std::span<const IsoTrack> tracksOfChd(const IsoImage* image) {
    const ChdState* state = stateOf(image);
    return state ? chdTracks(state) : std::span<const IsoTrack>();
}

bool trackAtInChd(const IsoImage* image, uint32_t lsn, IsoTrackPosition* position) {
    const ChdState* state = stateOf(image);
    return state && chdTrackAt(state, lsn, position);
}

int readTrackSectorOfChd(IsoImage* image, uint32_t lsn, uint8_t* out) {
    ChdState* state = stateOf(image);
    return state ? chdReadTrackSector(state, lsn, out) : -1;
}

void releaseChd(void* state) {
    auto* formState = static_cast<ChdFormState*>(state);
    chdRelease(formState->reader);
    chdWriterRelease(formState->writer);
    delete formState;
}

uint32_t unitBlocksOfChd(const IsoImage* image) {
    const ChdState* state = stateOf(image);
    return state ? chdUnitBlocks(state) : 0;
}

IsoUnitFault unitSpanOfChd(const IsoImage* image, uint32_t unit, uint64_t* position,
                           uint32_t* size) {
    const ChdState* state = stateOf(image);
    if (!state)
        return IsoUnitFault::Past;
    return chdUnitSpan(state, unit, position, size) == 0 ? IsoUnitFault::None : IsoUnitFault::Unfit;
}

IsoDecoder* createChdDecoder(const IsoImage* image) {
    const ChdState* state = stateOf(image);
    return state ? isoAsDecoder(chdDecoderCreate(state)) : nullptr;
}

void destroyChdDecoder(IsoDecoder* decoder) {
    chdDecoderDestroy(isoDecoderState<ChdDecoder>(decoder));
}

int decodeChdUnit(IsoDecoder* decoder, uint32_t unit, const uint8_t* in, uint32_t size,
                  uint8_t* out, uint32_t outSize) {
    return chdDecodeUnit(isoDecoderState<ChdDecoder>(decoder), unit, in, size, out, outSize);
}

IsoCheckResult checkChd(IsoImage* image, const IsoCheckHooks& hooks) {
    ChdState* state = stateOf(image);
    return state ? chdVerify(state, hooks) : IsoCheckResult::Fails;
}

void detailsOfChd(const IsoImage* image, IsoDetailSink sink, void* context) {
    if (const ChdState* state = stateOf(image))
        chdDetails(state, sink, context);
}
// ---- Writing ----

bool checkChdOptions(const IsoWriteOptions& options, uint32_t blockofs, uint32_t blocksize,
                     int32_t sourceType, char* why, size_t size) {
    ChdWriteSetup setup;
    return chdWriteSetupOf(options, blockofs, blocksize, sourceType, &setup, why, size);
}

int beginChd(IsoImage* image) {
    ChdWriter* writer = chdWriterBegin(image);
    if (!writer)
        return -1;
    auto* formState = new (std::nothrow) ChdFormState{nullptr, writer};
    if (!formState) {
        chdWriterRelease(writer);
        isoFail(image, IsoErrorCode::WriteFailed, "%s: out of memory", image->path);
        return -1;
    }
    isoRecordOf(image).state = formState;
    return 0;
}

int storeChd(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    ChdWriter* writer = writerOf(image);
    return writer ? chdWriterStore(writer, lsn, buffer + image->blockofs) : -1;
}

int finishChd(IsoImage* image) {
    ChdWriter* writer = writerOf(image);
    return writer ? chdWriterFinish(writer) : -1;
}

bool writeUnitOfChd(const IsoImage* target, uint32_t* blocks, uint32_t* room) {
    ChdWriter* writer = writerOf(target);
    if (!writer)
        return false;
    *blocks = chdWriterSetup(writer).blocksPerHunk;
    *room = chdUnitRoom(chdWriterSetup(writer));
    return true;
}

IsoEncoder* createChdEncoder(const IsoImage* target) {
    ChdWriter* writer = writerOf(target);
    return writer ? isoAsEncoder(
                        chdHunkEncoderCreate(chdWriterSetup(writer), chdWriterRepeats(writer)))
                  : nullptr;
}

void destroyChdEncoder(IsoEncoder* encoder) {
    chdHunkEncoderDestroy(isoEncoderState<ChdHunkEncoder>(encoder));
}

int encodeChdUnit(IsoEncoder* encoder, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t* outSize) {
    return chdEncodeUnit(isoEncoderState<ChdHunkEncoder>(encoder), in, size, out, outSize);
}

int encodeChdUnitAt(IsoEncoder* encoder, uint64_t unit, const uint8_t* in, uint32_t size,
                    uint8_t* out, uint32_t* outSize) {
    return chdEncodeUnitAt(isoEncoderState<ChdHunkEncoder>(encoder), unit, in, size, out, outSize);
}

int appendChdUnit(IsoImage* image, const uint8_t* data, uint32_t size) {
    ChdWriter* writer = writerOf(image);
    return writer ? chdWriterAppend(writer, data, size) : -1;
}
} // namespace

bool isoSoleTrack(const IsoImage* image, IsoSoleTrack* sole) {
    const ChdState* state = image && image->form == &isoFormChd ? stateOf(image) : nullptr;
    return state && chdSoleTrack(state, sole);
}

const ChdState* chdStateOf(const IsoImage* image) {
    return image && image->form == &isoFormChd ? stateOf(image) : nullptr;
}

// Detected by the first four bytes of "MComprHD"; the reader checks all eight. Its unit, one
// hunk, depends on the image. A CHD of one track whose blocks start at a hunk's start is read
// through the unit engine, and so are the hunks of a CD of several tracks, whose blocks carry
// their own sector headers and are laid out by the row; a track that starts inside a hunk is
// read through the CHD reader's own hunk cache. Its blocks are stored through the CHD writer, which
// gathers a hunk's blocks itself; the tool's pipeline runs its codec and its appending as the unit
// engine's stages.
const IsoForm isoFormChd = {
    .flag = IMGF_CHD,
    .name = "CHD",
    .key = "chd",
    .detect = IsoDetect::Magic,
    .magic = "MComprHD",
    .suffix = ".chd",
    .open = openChd,
    .read = readChd,
    .tracks = tracksOfChd,
    .trackAt = trackAtInChd,
    .readTrackSector = readTrackSectorOfChd,
    .release = releaseChd,
    .begin = beginChd,
    .store = storeChd,
    .finish = finishChd,
    .encoderCreate = createChdEncoder,
    .encoderDestroy = destroyChdEncoder,
    .encode = encodeChdUnit,
    .append = appendChdUnit,
    .encodeAt = encodeChdUnitAt,
    .unitSpan = unitSpanOfChd,
    .decoderCreate = createChdDecoder,
    .decoderDestroy = destroyChdDecoder,
    .decode = decodeChdUnit,
    .unitsEnd = unitsEndOfChd,
    .tellUnit = tellChdUnit,
    .unitBlocksOf = unitBlocksOfChd,
    .details = detailsOfChd,
    .check = checkChd,
    .writeUnitOf = writeUnitOfChd,
    .checkOptions = checkChdOptions,
    .keepsStoredHeaders = true,
    .writesTracks = true,
    .takesParent = true,
};
