// What each plug-in tells about itself: its row of the identity table and its message caption.
// Every plug-in defines `pluginIdentity`; the identity exports and showMessage read it.
#pragma once

#include <cstdint>

struct PluginIdentity {
    uint32_t type;              // EMUPgetLibType: one bit per device family
    const char* name;           // EMUPgetLibName
    uint32_t version;           // EMUPgetLibVersion2: family interface << 16 | major << 8 | minor
    const char* messageCaption; // caption of showMessage boxes
};

extern const PluginIdentity pluginIdentity;

constexpr uint32_t pluginVersionWord(uint32_t family, uint32_t major, uint32_t minor) {
    return family << 16 | major << 8 | minor;
}

// Formats with printf rules into 512 bytes (a longer text is cut at 511 characters) and shows it
// in a modal box with the plug-in's caption, no owner window and one OK button.
void showMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
