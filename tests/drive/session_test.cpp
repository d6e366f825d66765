// The drive's session as a value, in-process: sessions the test makes are independent of each
// other and of the plug-in's own, and a reset puts one back as a fresh load has it, so a test
// needs no fresh copy of the plug-in to start from nothing.
#include "tests/drive/drive_support.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include "common/cdvd.h"
#include "spindle/drive/drive.h"

#include <gtest/gtest.h>

#include <memory>

namespace {
class Session : public ::testing::Test {
  protected:
    std::filesystem::path scratch = testScratchDir();
    void SetUp() override {
        storeUse(scratch);
        storeClear();
    }
    void TearDown() override {
        storeClear();
        storeRelease();
    }
    std::string image(const std::string& name, const std::vector<uint8_t>& bytes) {
        writeImage(scratch / name, bytes);
        return hostPath(scratch / name);
    }
    // A sparse DVD of 0x300000 blocks, whose table searches for a second layer.
    std::string largeDvd() {
        writeSparseImage(scratch / "large.iso", 0x300000ull * 2048,
                         {{16 * 2048, volumeDescriptor(4096)}});
        return hostPath(scratch / "large.iso");
    }
};
} // namespace

TEST_F(Session, SessionsAreIndependent) {
    auto first = std::make_unique<DriveSession>();
    auto second = std::make_unique<DriveSession>();
    std::string cd = image("cd.iso", cdIsoBytes());
    std::string dvd = image("dvd.iso", dvdIsoBytes());
    ASSERT_EQ(driveOpen(*first, cd.c_str()), 0);
    ASSERT_EQ(driveOpen(*second, dvd.c_str()), 0);
    EXPECT_EQ(first->diskType, DISK_CD);
    EXPECT_EQ(second->diskType, DISK_DVD);

    // A read lands in its own session's buffer only.
    uint8_t* data = nullptr;
    ASSERT_EQ(
        driveReadSector(first->image.get(), first->dump.get(), 16, 2, first->sectorBuffer, &data),
        0);
    EXPECT_EQ(data, first->sectorBuffer + 24);
    EXPECT_EQ(std::memcmp(data + 1, "CD001", 5), 0);
    EXPECT_EQ(second->bufferPointer, nullptr);

    // Closing one leaves the other open; each remembers its own last image.
    driveClose(*first);
    EXPECT_EQ(first->image, nullptr);
    EXPECT_NE(second->image, nullptr);
    EXPECT_STREQ(first->lastIsoFile, cd.c_str());
    EXPECT_STREQ(second->lastIsoFile, "");
    driveClose(*second);
    EXPECT_STREQ(second->lastIsoFile, dvd.c_str());
}

// The layer-1 result is kept across the sessions of one value (a close and reopen of the same
// file does not search again), and a reset forgets it with the last image.
TEST_F(Session, ResetForgetsTheLayerSearchAndTheLastImage) {
    auto session = std::make_unique<DriveSession>();
    std::string dvd = largeDvd();
    std::vector<uint8_t> toc(CDVD_TOC_SIZE);
    auto searches = [&] {
        std::string console = consoleDuring([&] {
            ASSERT_EQ(driveOpen(*session, dvd.c_str()), 0);
            driveToc(session->layer1, session->image.get(), session->diskType, toc.data());
            driveClose(*session);
        });
        return console.find("searching for layer1") != std::string::npos;
    };
    EXPECT_TRUE(searches());
    EXPECT_EQ(session->layer1.start, LAYER1_NOT_FOUND);
    EXPECT_FALSE(searches());
    EXPECT_STREQ(session->lastIsoFile, dvd.c_str());

    driveReset(*session);
    EXPECT_EQ(session->layer1.start, LAYER1_NOT_SEARCHED);
    EXPECT_STREQ(session->lastIsoFile, "");
    EXPECT_TRUE(searches());
}

// A reset ends an open session: its image and its block dump are released, so the files are
// free for another open, and the chooser handed over stays.
TEST_F(Session, ResetEndsTheOpenSession) {
    auto session = std::make_unique<DriveSession>();
    session->chooser = [](DriveSettings&, bool) { return false; };
    std::string cd = image("cd.iso", cdIsoBytes());
    ASSERT_EQ(driveOpen(*session, cd.c_str()), 0);
    ASSERT_NE(session->image, nullptr);
    driveReset(*session);
    EXPECT_EQ(session->image, nullptr);
    EXPECT_EQ(session->diskType, 0);
    EXPECT_NE(session->chooser, nullptr);
    // The image is no longer held: another session opens it.
    auto other = std::make_unique<DriveSession>();
    EXPECT_EQ(driveOpen(*other, cd.c_str()), 0);
    driveClose(*other);
}
