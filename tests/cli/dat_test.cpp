// The datafile reader in-process: what lies between games (blanks, a comment, character data) is
// passed over as it is read, never held whole, and the games around it are all found. Memory is
// counted with the allocation hooks of the address sanitizer, so under the sanitizer build only.
#include "cli/dat.h"
#include "tests/support/held_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {
std::string game(int n) {
    std::string name = std::to_string(n);
    return "<game name=\"g" + name + "\"><rom name=\"r" + name + ".bin\" size=\"10\" crc=\"" +
           name + "\"/></game>\n";
}
} // namespace

TEST(Datafile, WhatLiesBetweenGamesIsNotHeldWhole) {
    constexpr size_t LONG = size_t(64) << 20;
    const std::string filler(LONG, ' '), text(LONG, 'x');
    const struct {
        const char* name;
        std::string between;
    } cases[] = {
        {"blanks", filler},
        {"a comment", "<!--" + text + "-->"},
        {"character data", "<![CDATA[" + text + "]]>"},
        {"blanks and a comment", filler + "<!-- -- > -->" + filler},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = "<?xml version=\"1.0\"?>\n<datafile>\n" + game(1) + c.between +
                            game(2) + "<!-- after -->" + game(3) + "</datafile>\n";
        Datafile dat;
        bool loaded = false;
        int64_t held = peakMemoryOf(
            [&] { loaded = datLoadBytes(bytes.data(), bytes.size(), "test.dat", &dat); });
        ASSERT_TRUE(loaded);
        ASSERT_EQ(dat.games.size(), 3u);
        EXPECT_EQ(datName(dat, dat.games[1].name), "g2");
        EXPECT_EQ(datRomsNamed(dat, "r3.bin").size(), 1u);
        // A read of the file at a time (4 MiB) and the run parsed, not the 64 MiB between.
        if (held >= 0) {
            EXPECT_LT(held, int64_t(16) << 20);
        }
    }
}

// Passed over a few bytes at a time, a comment or character data between games ends at its own
// marker, however the reads split it; one that never ends, or character data outside the root,
// is no datafile.
TEST(Datafile, CommentsBetweenGamesEndAtTheirMarkerWhereverReadsSplitThem) {
    const struct {
        std::string bytes;
        size_t games; // 0: refused
    } cases[] = {
        {"<datafile><!-- <game name=\"no\"><rom crc=\"1\"/></game> -->" + game(1) +
             "<![CDATA[ ]] > ]]>" + game(2) + "</datafile>",
         2},
        {"<!-- before --><datafile><!---->" + game(1) + "<!-- - -- --->" + "</datafile>", 1},
        {"<datafile>" + game(1) + "<!-- never ends </datafile>", 0},
        {"<datafile>" + game(1) + "<![CDATA[ never ends </datafile>", 0},
        {"<![CDATA[x]]><datafile>" + game(1) + "</datafile>", 0},
        {"<datafile><!DOCTYPE d<!>\x05ie></datafile>", 0},
        {"<datafile>" + game(1) + "<!DOCTYPE d<!>ie>" + game(2) + "</datafile>", 0},
    };
    for (const auto& c : cases) {
        for (size_t readBytes : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(0)}) {
            SCOPED_TRACE(c.bytes + " read " + std::to_string(readBytes) + " at a time");
            Datafile dat;
            bool loaded = datLoadBytes(c.bytes.data(), c.bytes.size(), "test.dat", &dat, readBytes,
                                       readBytes ? 5 : 0);
            EXPECT_EQ(loaded, c.games > 0);
            EXPECT_EQ(dat.games.size(), c.games);
        }
    }
}
