// Every plug-in loads as a host loads it and answers its identity, by name and (on Windows)
// by ordinal.
#include "tests/support/plugin.h"

#include <cstdint>
#include <cstring>

namespace {
// Runs every row of a table as a test parameter: the plug-in is loaded afresh and its reported
// type, name and version are compared with the row. One test finds the functions by name. The
// other, built only under SPINDLE_ON_WINE, finds them by export ordinal.
struct IdentityCase {
    const char* plugin;
    uint32_t type;
    // Compared whole, so the trailing space in "Harrow Iso CDVD " counts.
    const char* name;
    uint32_t version;
};

constexpr IdentityCase identityCases[] = {
    {"spindle", 8, "Harrow Iso CDVD ", 0x50009},
    {"emptytray", 8, "Emptytray Driver", 0x50006},
    {"quietlink", 0x40, "Quietlink Driver", 0x20005},
    {"blankbay", 0x10, "Blankbay Driver", 0x30004},
};

// GoogleTest finds this by argument-dependent lookup and prints the plug-in instead of raw bytes.
void PrintTo(const IdentityCase& c, std::ostream* out) {
    *out << c.plugin;
}

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, AnswersByName) {
    const IdentityCase& c = GetParam();
    LoadedPlugin plugin(c.plugin);
    ASSERT_NE(plugin.library, nullptr);
    EXPECT_EQ(plugin.get<EmupGetLibTypeFn>("EMUPgetLibType")(), c.type);
    EXPECT_STREQ(plugin.get<EmupGetLibNameFn>("EMUPgetLibName")(), c.name);
    // The argument is ignored, whatever the host passes.
    for (uint32_t argument : {0u, 5u, 0xFFFFFFFFu})
        EXPECT_EQ(plugin.get<EmupGetLibVersion2Fn>("EMUPgetLibVersion2")(argument), c.version);
}

#ifdef SPINDLE_ON_WINE
TEST_P(Identity, AnswersByOrdinal) {
    const IdentityCase& c = GetParam();
    LoadedPlugin plugin(c.plugin);
    ASSERT_NE(plugin.library, nullptr);
    auto type = reinterpret_cast<EmupGetLibTypeFn>(libraryOrdinal(plugin.library, 2));
    auto name = reinterpret_cast<EmupGetLibNameFn>(libraryOrdinal(plugin.library, 3));
    auto version = reinterpret_cast<EmupGetLibVersion2Fn>(libraryOrdinal(plugin.library, 4));
    // Stops here on a missing ordinal, before a null pointer is called.
    ASSERT_TRUE(type && name && version);
    EXPECT_EQ(type(), c.type);
    EXPECT_STREQ(name(), c.name);
    EXPECT_EQ(version(7), c.version);
    // Equal answers could come from two functions; this requires one address.
    EXPECT_EQ(libraryOrdinal(plugin.library, 2), plugin.symbol("EMUPgetLibType"));
}
#endif

// The plug-in string becomes the test's suffix, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(AllPlugins, Identity, ::testing::ValuesIn(identityCases),
                         [](const auto& info) { return std::string(info.param.plugin); });
} // namespace
