// What many test files need alike: whether a text holds a part, the BCD byte of a number, and
// chdman run as the peer that judges the CHDs the project reads and writes.
#pragma once

#include "tests/support/scratch.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A number below 100 as one byte of two BCD digits (minutes, seconds, frames, track numbers).
constexpr uint8_t bcd(uint32_t value) {
    return uint8_t(value / 10 * 16 + value % 10);
}

constexpr const char* CHDMAN = "/usr/bin/chdman";

// chdman's command line, its output to `log`; fails the test when chdman is missing or the
// command does not succeed.
inline void runChdman(const std::string& command, const std::filesystem::path& log) {
    ASSERT_TRUE(std::filesystem::exists(CHDMAN))
        << CHDMAN << " is missing: tools/install-deps.sh installs it";
    runPeer(command, log);
}

#ifdef SPINDLE_NPM_CHDMAN
// chdman 0.289, the newer peer: the build tools/install-deps.sh puts into build/deps/npm, or the
// one SPINDLE_CHDMAN_0289 names. Where it is missing, tests that need it skip and tests that
// only add its judgement to Debian's go without it.
inline std::string newerChdman() {
    const char* named = std::getenv("SPINDLE_CHDMAN_0289");
    return named && *named ? std::string(named) : std::string(SPINDLE_NPM_CHDMAN);
}
#endif
