// Dump sets inside .zip and .7z archives, for hash and check: each member that is an image or a
// track file is hashed as the file it would be when unpacked, its bytes streamed out of the
// archive (libarchive), never unpacked to disk. Members that are no such file, encrypted,
// archives themselves, named outside the archive or as a device or a file's stream on Windows
// (on every system), or claiming more bytes than a disc holds are skipped with a reason and
// never followed.
#pragma once

#include "cli/digest.h"

#include <string>
#include <vector>

struct ArchiveMember {
    std::string name; // as the archive names it
    ImageSums sums;
};
struct ArchiveSkip {
    std::string name;
    std::string reason;
};
struct ArchiveContents {
    std::vector<ArchiveMember> members; // in the archive's order
    std::vector<ArchiveSkip> skipped;
};

// Whether `path` names an archive the tool reads as a dump set: ".zip" or ".7z", in any case.
bool archiveNamed(const std::string& path);
// Whether this build reads archives (with libarchive, on Linux and Windows alike); a build
// without it does not.
bool archivesReadable();
// Hashes the members of the archive at `path`. False, with the reason kept (toolFail), when the
// archive cannot be read, a member's bytes do not read, or a stop is requested.
bool readArchive(const std::string& path, ArchiveContents* contents);
