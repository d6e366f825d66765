/*
 * Turns a plug-in name into a library path and ties the loaded library to an object's lifetime; a
 * failed load is recorded, not thrown.
 */
#include "tests/support/plugin.h"

#include "tests/support/scratch.h"

std::string pluginPath(const std::string& name) {
    return nativePath(std::string(SPINDLE_PLUGIN_DIR) + "/" + name + libraryExtension());
}

LoadedPlugin::LoadedPlugin(const std::string& name) {
    std::string path = pluginPath(name);
    library = libraryOpen(path.c_str());
    if (!library)
        ADD_FAILURE() << "cannot load " << path << ": " << libraryError();
}

LoadedPlugin::~LoadedPlugin() {
    libraryClose(library);
}
