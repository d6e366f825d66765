// Loading a built plug-in by path and calling its exports, as a host does.
#pragma once

#include "common/exports.h"
#include "platform/library.h"

#include <gtest/gtest.h>
#include <string>

// Full path of the built plug-in `name` ("spindle", "quietlink", ...), in the platform's form.
std::string pluginPath(const std::string& name);

// A loaded plug-in, unloaded when the test ends.
struct LoadedPlugin {
    PlatformLibrary* library = nullptr;

    explicit LoadedPlugin(const std::string& name);
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    void* symbol(const char* exportName) const { return librarySymbol(library, exportName); }

    // The export `exportName` as a function of type F; fails the test when it is missing.
    template <class F>
    F get(const char* exportName) const {
        void* address = symbol(exportName);
        EXPECT_NE(address, nullptr) << "missing export " << exportName;
        return reinterpret_cast<F>(address);
    }
};
