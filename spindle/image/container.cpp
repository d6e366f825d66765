// The 16-byte header that begins every Z V2, BZ V2 and block dump file: the form's magic, then
// blocksize, blocks and blockofs as 32-bit little-endian integers.
#include "platform/file.h"
#include "spindle/image/internal.h"

#include <cstring>

int isoReadContainerHeader(IsoImage* image, const uint8_t* header) {
    image->blocksize = readLe32(header + 4);
    image->blocks = readLe32(header + 8);
    image->blockofs = readLe32(header + 12);
    if (!isoGeometryFits(image->blockofs, image->blocksize)) {
        isoFail(image, IsoErrorCode::BadHeader,
                isoLine("container header refused: blockofs = %u, blocksize = %u\n",
                        image->blockofs, image->blocksize),
                "%s: header refused: blockofs %u, blocksize %u do not fit a raw sector",
                image->path, image->blockofs, image->blocksize);
        return -1;
    }
    return 0;
}

// Four writes of four bytes each, the first short one ending it.
int isoWriteContainerHeader(IsoImage* image) {
    uint8_t fields[4][4];
    std::memcpy(fields[0], image->form->magic, 4);
    writeLe32(fields[1], image->blocksize);
    writeLe32(fields[2], image->blocks);
    writeLe32(fields[3], image->blockofs);
    for (const uint8_t* field : fields)
        if (fileWrite(isoFileOf(image), field, 4) != 4) {
            isoFail(image, IsoErrorCode::WriteFailed, "%s: the header write %s", image->path,
                    isoWriteOutcome());
            return -1;
        }
    return 0;
}
