#include "common/exports.h"
#include "common/plugin.h"

const PluginIdentity pluginIdentity{EMUP_TYPE_DEV9, "Blankbay Driver", pluginVersionWord(3, 0, 4),
                                    "Blankbay Msg"};
