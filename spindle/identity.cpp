/*
 * Gathers the plug-in's type, name and version word into one constant.
 */
#include "common/exports.h"
#include "common/plugin.h"

const PluginIdentity pluginIdentity{EMUP_TYPE_CDVD, "Harrow Iso CDVD ", pluginVersionWord(5, 0, 9),
                                    "Spindle Msg"};
