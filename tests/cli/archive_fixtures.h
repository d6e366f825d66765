// Archives for the tests of dump sets inside archives, natively and for the Windows tool under
// Wine: .zip and .7z archives written with libarchive, and the member names that the tool never
// follows, with the reason it gives, beside names that only look like them and are read (judged
// under the path rules of both systems wherever the tool runs).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct FixtureMember {
    std::string name;
    std::filesystem::path from; // the file whose bytes it holds, or
    std::string bytes;          // these bytes
};

// An archive (`sevenZip`, else zip) of `members`, written with libarchive; `options` in its
// form ("7zip:compression=bzip2"), and with `passphrase` the zip's members encrypted.
inline void writeArchive(const std::filesystem::path& target, bool sevenZip,
                         const std::vector<FixtureMember>& members, const char* options = nullptr,
                         const char* passphrase = nullptr) {
    archive* writer = archive_write_new();
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(sevenZip ? archive_write_set_format_7zip(writer)
                       : archive_write_set_format_zip(writer),
              ARCHIVE_OK);
    if (options) {
        ASSERT_EQ(archive_write_set_options(writer, options), ARCHIVE_OK)
            << archive_error_string(writer);
    }
    if (passphrase) {
        ASSERT_EQ(archive_write_set_passphrase(writer, passphrase), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(writer, target.string().c_str()), ARCHIVE_OK);
    for (const FixtureMember& member : members) {
        std::string bytes = member.bytes;
        if (!member.from.empty()) {
            std::ifstream in(member.from, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_size(entry, la_int64_t(bytes.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        ASSERT_EQ(archive_write_data(writer, bytes.data(), bytes.size()), la_ssize_t(bytes.size()));
        archive_entry_free(entry);
    }
    ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
}

struct HostileMemberName {
    std::string name;
    std::string reason;
};

inline const std::vector<HostileMemberName>& hostileMemberNames() {
    static const std::string outside = "its name leads outside the archive",
                             device = "its name is a device or a file's stream on Windows";
    static const std::vector<HostileMemberName> names = {
        {"../evil.bin", outside},
        {"/absolute.iso", outside},
        {"a/../../up.iso", outside},
        // With a slash too, so that no reader takes the backslashes for slashes.
        {"..\\evil/disc.bin", outside},
        {"a/..\\..\\up.iso", outside},
        {"\\\\server\\share/disc.iso", outside},
        {"C:\\games/disc.iso", outside},
        {"c:disc.iso", outside},
        {"a/.../disc.iso", outside},
        {"a/.. /disc.iso", outside},
        {"CON.bin", device},
        {"Disc/nul", device},
        {"aux .cue", device},
        {"com1.iso", device},
        {"LPT9.tar.bin", device},
        {"conin$.img", device},
        {"disc.iso:hidden", device},
        {"inner.zip", "an archive inside the archive: not followed"},
        {"inner.7z", "an archive inside the archive: not followed"},
        {"game.chd", "a compressed image inside an archive is not read"},
    };
    return names;
}

// Images by their suffix, each read.
inline const std::vector<std::string>& lookalikeMemberNames() {
    static const std::vector<std::string> names = {"fine/disc.iso", "console.iso",
                                                   "com10.bin",     "nul disc.iso",
                                                   "./..disc.bin",  "Disc.../a.bin"};
    return names;
}

// One member of `image`'s bytes under each hostile name, then under each lookalike one.
inline std::vector<FixtureMember> hostileAndLookalikeMembers(const std::string& image) {
    std::vector<FixtureMember> members;
    for (const HostileMemberName& member : hostileMemberNames())
        members.push_back({member.name, {}, image});
    for (const std::string& name : lookalikeMemberNames())
        members.push_back({name, {}, image});
    return members;
}
