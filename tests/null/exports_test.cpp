// Every export of the three null plug-ins is there by name and, on Windows, at its ordinal; the
// ordinals between and around them are empty.
#include "tests/support/plugin.h"

#include <set>
#include <string>
#include <vector>

namespace {
struct ExportTable {
    const char* plugin;
    std::vector<std::pair<unsigned, const char*>> exports; // ordinal, name
    // Has to equal the highest ordinal listed in the row, since the gap check stops one past it.
    unsigned lastOrdinal;                                  // ordinals 1 to lastOrdinal + 1 checked
};

// Both tests run from these rows. A new export needs its entry here: the lookup by name would not
// notice an unlisted one, while the ordinal test fails on it if it falls in a gap or directly
// after the last.
const ExportTable exportTables[] = {
    {"emptytray",
     {{2, "EMUPgetLibType"},    {3, "EMUPgetLibName"},     {4, "EMUPgetLibVersion2"},
      {5, "CDVDinit"},          {6, "CDVDshutdown"},       {7, "CDVDopen"},
      {8, "CDVDclose"},         {9, "CDVDreadTrack"},      {10, "CDVDgetBuffer"},
      {11, "CDVDreadSubQ"},     {12, "CDVDgetTN"},         {13, "CDVDgetTD"},
      {14, "CDVDgetTOC"},       {15, "CDVDgetDiskType"},   {16, "CDVDgetTrayStatus"},
      {17, "CDVDctrlTrayOpen"}, {18, "CDVDctrlTrayClose"}, {19, "CDVDconfigure"},
      {20, "CDVDtest"},         {21, "CDVDabout"}},
     21},
    {"quietlink",
     {{2, "EMUPgetLibType"},
      {3, "EMUPgetLibName"},
      {4, "EMUPgetLibVersion2"},
      {5, "FWinit"},
      {6, "FWshutdown"},
      {7, "FWopen"},
      {8, "FWclose"},
      {11, "FWread32"},
      {14, "FWwrite32"},
      {15, "FWirqCallback"},
      {17, "FWconfigure"},
      {18, "FWtest"},
      {19, "FWabout"}},
     19},
    {"blankbay",
     {{2, "EMUPgetLibType"},   {3, "EMUPgetLibName"},   {4, "EMUPgetLibVersion2"},
      {5, "DEV9init"},         {6, "DEV9shutdown"},     {7, "DEV9open"},
      {8, "DEV9close"},        {9, "DEV9read8"},        {10, "DEV9read16"},
      {11, "DEV9read32"},      {12, "DEV9write8"},      {13, "DEV9write16"},
      {14, "DEV9write32"},     {15, "DEV9readDMA8Mem"}, {16, "DEV9writeDMA8Mem"},
      {17, "DEV9configure"},   {18, "DEV9test"},        {19, "DEV9about"},
      {20, "DEV9irqCallback"}, {21, "DEV9irqHandler"}},
     21},
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ExportTable. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const ExportTable& table, std::ostream* out) {
    *out << table.plugin;
}

class NullExports : public ::testing::TestWithParam<ExportTable> {};

TEST_P(NullExports, EveryExportByName) {
    LoadedPlugin plugin(GetParam().plugin);
    ASSERT_NE(plugin.library, nullptr);
    for (const auto& [ordinal, name] : GetParam().exports)
        EXPECT_NE(plugin.symbol(name), nullptr) << name;
}

#ifdef SPINDLE_ON_WINE
TEST_P(NullExports, EveryExportAtItsOrdinalAndTheGapsEmpty) {
    const ExportTable& table = GetParam();
    LoadedPlugin plugin(table.plugin);
    ASSERT_NE(plugin.library, nullptr);
    std::set<unsigned> taken;
    for (const auto& [ordinal, name] : table.exports) {
        taken.insert(ordinal);
        void* byOrdinal = libraryOrdinal(plugin.library, ordinal);
        EXPECT_NE(byOrdinal, nullptr) << "ordinal " << ordinal;
        // Comparing the two addresses catches exports that are all present but have swapped
        // ordinals.
        EXPECT_EQ(byOrdinal, plugin.symbol(name)) << name << " at ordinal " << ordinal;
    }
    // For quietlink this runs from 1 to 20 and expects nothing at 1, 9, 10, 12, 13, 16 and 20; the
    // other two rows have only 1 and 22 empty.
    for (unsigned ordinal = 1; ordinal <= table.lastOrdinal + 1; ++ordinal)
        if (!taken.count(ordinal)) {
            EXPECT_EQ(libraryOrdinal(plugin.library, ordinal), nullptr) << "ordinal " << ordinal;
        }
}
#endif

// Each row becomes one instance of each test, named after its plug-in, as in
// NullPlugins/NullExports.EveryExportByName/quietlink. GoogleTest requires these names to be
// unique and made of letters, digits and underscores, so the plug-in names must be too.
INSTANTIATE_TEST_SUITE_P(NullPlugins, NullExports, ::testing::ValuesIn(exportTables),
                         [](const auto& info) { return std::string(info.param.plugin); });
} // namespace
