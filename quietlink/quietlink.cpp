#include "common/exports.h"
#include "common/plugin.h"

const PluginIdentity pluginIdentity{EMUP_TYPE_FW, "Quietlink Driver", pluginVersionWord(2, 0, 5),
                                    "FW Plugin Msg"};
