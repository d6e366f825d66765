// The identity exports, the same code in every plug-in, answering from its own table row.
#include "common/exports.h"
#include "common/plugin.h"

EMUP_EXPORT uint32_t EMUP_CALL EMUPgetLibType() {
    return pluginIdentity.type;
}

EMUP_EXPORT const char* EMUP_CALL EMUPgetLibName() {
    return pluginIdentity.name;
}

EMUP_EXPORT uint32_t EMUP_CALL EMUPgetLibVersion2(uint32_t) {
    return pluginIdentity.version;
}
