// Raw CD sectors with real error correction, for the CHD tests: the CD codecs leave out the
// sync and ECC only where they rebuild, so the tests need sectors whose parity holds.
#pragma once

#include "spindle/image/chd/chd.h"
#include "spindle/image/image.h"

#include <cstdint>
#include <cstring>
#include <vector>

// Raw sectors of the 2048-byte user data `data`: mode 1, or mode 2 form 1, with the sync, the
// header of the sector's address, the EDC and the ECC; with `subcode`, 2448 bytes each, the 96
// after the sector a pattern of the block.
inline std::vector<uint8_t> rawCdSectors(const std::vector<uint8_t>& data, int mode,
                                         bool subcode = false) {
    size_t count = data.size() / 2048;
    size_t bytes = subcode ? 2448 : 2352;
    std::vector<uint8_t> out(count * bytes, 0);
    for (size_t n = 0; n < count; ++n) {
        uint8_t* s = out.data() + n * bytes;
        std::memcpy(s, cdromSync, 12);
        lsnToMsfBcd(uint32_t(n), s + 12);
        s[15] = uint8_t(mode);
        if (mode == 1) {
            std::memcpy(s + 16, data.data() + n * 2048, 2048);
            uint32_t edc = cdromEdc(s, 2064);
            for (int i = 0; i < 4; ++i)
                s[2064 + i] = uint8_t(edc >> (8 * i));
        } else {
            const uint8_t subheader[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
            std::memcpy(s + 16, subheader, 8);
            std::memcpy(s + 24, data.data() + n * 2048, 2048);
            uint32_t edc = cdromEdc(s + 16, 2056);
            for (int i = 0; i < 4; ++i)
                s[2072 + i] = uint8_t(edc >> (8 * i));
        }
        cdromEccGenerate(s);
        if (subcode)
            for (int i = 0; i < 96; ++i)
                s[2352 + i] = uint8_t(n * 7 + i);
    }
    return out;
}
