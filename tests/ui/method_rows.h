// The rows the dialog's method box offers, as the tests expect them: Z V2 and BZ V2 under their
// labels, then every other form with an encoder in the table's order.
#pragma once

#include "spindle/image/image.h"

#include <cstdint>
#include <string>
#include <vector>

struct MethodRow {
    std::string label;
    uint32_t flag;
};

inline std::vector<MethodRow> expectedMethods() {
    return {
        {".Z  - compress faster", IMGF_Z2}, {".BZ - compress better", IMGF_BZ2},
        {".gz - gzip", IMGF_GZIP},          {".cso - CSO", IMGF_CSO},
        {".zso - ZSO", IMGF_ZSO},
#ifdef SPINDLE_WITH_CHD
        {".chd - CHD", IMGF_CHD},
#endif
        {".cso - CSO v2", IMGF_CSO2},
    };
}
