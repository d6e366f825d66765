#include "common/exports.h"
#include "common/plugin.h"

const PluginIdentity pluginIdentity{EMUP_TYPE_CDVD, "Emptytray Driver", pluginVersionWord(5, 0, 6),
                                    "Emptytray Msg"};
