// Sector reads: every block lands in the session's sector buffer, is recorded into the block
// dump when one is attached, and the host gets a pointer at the offset of its read mode.
#include "common/cdvd.h"
#include "spindle/drive/session.h"

#include <array>

namespace {
// Offset into the raw sector for read modes 0-3: the whole sector, past the sync field, the user
// data past sync, header and sub-header (modes 2 and 3 alike). Any other mode reads as mode 0.
constexpr std::array<uint32_t, 4> readModeOffsets = {0, 12, 24, 24};

uint32_t readModeOffset(int32_t mode) {
    auto index = static_cast<uint32_t>(mode);
    return index < readModeOffsets.size() ? readModeOffsets[index] : 0;
}
} // namespace

int driveReadSector(IsoImage* image, IsoImage* dump, int32_t lsn, int32_t mode, uint8_t* buffer,
                    uint8_t** data) {
    // Negative numbers count from the end, once: -1 is the last block. A number below minus the
    // block count stays negative, and the library refuses it as a huge unsigned one.
    auto block = static_cast<uint32_t>(lsn);
    if (lsn < 0)
        block += image->blocks;
    int result = isoReadBlock(image, block, buffer);
    if (result == 0)
        isoPlaceDriveHeader(image, block, buffer);
    // A dump record must hold the block it names: a failed read is not recorded. A failed store
    // is not reported; later blocks are still stored.
    if (result == 0 && dump)
        isoStoreBlock(dump, block, buffer);
    *data = buffer + readModeOffset(mode);
    return result == 0 ? 0 : -1;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDreadTrack(int32_t lsn, int32_t mode) {
    DriveSession& session = driveSession();
    if (!session.image)
        return -1;
    return driveReadSector(session.image.get(), session.dump.get(), lsn, mode, session.sectorBuffer,
                           &session.bufferPointer);
}

EMUP_EXPORT uint8_t* EMUP_CALL CDVDgetBuffer() {
    return driveSession().bufferPointer;
}
