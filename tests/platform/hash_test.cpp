// The system's digests through the platform layer, natively and under Wine: the published test
// vectors, also fed in pieces of uneven sizes.
#include "platform/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
std::string hex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// `piece` must be above zero, as the loop advances by it. An empty text makes no hashUpdate call
// at all, so the digest then comes from a hash that was only created and finished.
std::string digestOf(HashKind kind, const std::string& text, size_t piece) {
    PlatformHash* hash = hashCreate(kind);
    EXPECT_NE(hash, nullptr);
    if (!hash)
        return "";
    // The last piece is cut to what is left: 1000000 bytes in pieces of 7 give 142857 full pieces
    // and then one byte.
    for (size_t at = 0; at < text.size(); at += piece)
        EXPECT_TRUE(hashUpdate(hash, text.data() + at, std::min(piece, text.size() - at)));
    uint8_t digest[HASH_MAX_DIGEST] = {};
    EXPECT_TRUE(hashFinish(hash, digest));
    hashRelease(hash);
    // The buffer has room for the largest digest; only the bytes that belong to this kind are
    // turned into text.
    return hex(digest, hashDigestSize(kind));
}

TEST(PlatformHash, KnownDigests) {
    struct Case {
        std::string text;
        const char* md5;
        const char* sha1;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        // The first size exceeds the longest text, so it goes in whole; 7 makes pieces straddle
        // the 64-byte blocks of both digests; 4096 ends on a block boundary.
        for (size_t piece : {size_t(1) << 30, size_t(7), size_t(4096)}) {
            SCOPED_TRACE(testing::Message() << c.text.size() << " bytes in pieces of " << piece);
            EXPECT_EQ(digestOf(HashKind::Md5, c.text, piece), c.md5);
            EXPECT_EQ(digestOf(HashKind::Sha1, c.text, piece), c.sha1);
        }
    }
}
} // namespace
