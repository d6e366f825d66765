// The CHD integrity check, as `chdman verify` makes it: every hunk decoded and held against its
// CRC-16 (the map's own CRC was checked when it was loaded), the SHA-1 of the logical data
// exactly as stored held against the header's rawsha1, and the SHA-1 of rawsha1 followed by the
// sorted (tag, SHA-1 of payload) records of the checksummed metadata held against its sha1.
// Each check says what it found; a failing one says which part of the file is at fault. The
// hunks may be decoded on several threads (chd_check.h), the SHA-1s fed in order.
#include "spindle/image/chd/chd.h"
#include "spindle/image/chd/chd_check.h"
#include "spindle/image/forms.h"
#include "spindle/image/internal.h"

#include "platform/file.h"
#include "platform/hash.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr uint32_t recordBytes = 24; // tag, then the payload's SHA-1
// Damaged hunks told one by one; past these only their count.
constexpr uint32_t toldHunks = 8;
// Pieces in which a metadata payload is read for its digest.
constexpr uint32_t payloadPiece = 65536;

struct Teller {
    IsoCheckHooks hooks;
    bool failed = false;
    void tell(bool holds, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

void Teller::tell(bool holds, const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    if (std::vsnprintf(line, sizeof line, format, arguments) < 0)
        line[0] = '\0';
    va_end(arguments);
    failed = failed || !holds;
    if (hooks.tell)
        hooks.tell(hooks.context, holds, line);
}

// A SHA-1 fed in pieces; false when the system gave none or refused a piece.
struct Sha1 {
    PlatformHash* hash = hashCreate(HashKind::Sha1);
    bool sound = hash != nullptr;
    ~Sha1() { hashRelease(hash); }
    void add(const void* data, size_t size) { sound = sound && hashUpdate(hash, data, size); }
    bool finish(uint8_t* digest) {
        sound = sound && hashFinish(hash, digest);
        return sound;
    }
};

const char* faultText(ChdHunkFault fault) {
    switch (fault) {
        case ChdHunkFault::Unreadable:
            return "its bytes do not read";
        case ChdHunkFault::Codec:
            return "it does not decompress to a whole hunk";
        case ChdHunkFault::Crc:
            return "its bytes do not match the map's CRC-16";
        case ChdHunkFault::Parent:
            return "its bytes do not read from the parent";
        default:
            return "it does not read";
    }
}

enum class HunkPass { Whole, Damaged };
} // namespace

// Every hunk, in order: decoded, checked, and the logical data's bytes of it hashed.
struct ChdCheck {
    ChdState* state; // for the container's facts and its metadata
    bool ownState;   // opened for this check
    ChdContainer chd;
    Teller teller;
    Sha1 digest;
    uint32_t taken = 0;
    uint32_t damaged = 0;
    uint64_t left;
    uint8_t rawSha1[20] = {};

    ChdCheck(ChdState* opened, bool own, const IsoCheckHooks& hooks)
        : state(opened), ownState(own), chd(chdContainer(opened)), teller{hooks},
          left(chd.logicalBytes) {}
    ~ChdCheck() {
        if (ownState)
            chdRelease(state);
    }
};

namespace {
// The hunks' outcome, once every hunk was taken.
HunkPass hunksOutcome(ChdCheck* check) {
    const ChdContainer& chd = check->chd;
    Teller* teller = &check->teller;
    if (teller->hooks.progress)
        teller->hooks.progress(teller->hooks.context, chd.hunkcount, chd.hunkcount);
    uint32_t damaged = check->damaged;
    if (damaged > toldHunks)
        teller->tell(false, "%u more damaged hunks", damaged - toldHunks);
    if (damaged > 0) {
        teller->tell(false, "%u of its %u hunks damaged: the SHA-1 of its data (rawsha1) not made",
                     damaged, chd.hunkcount);
        return HunkPass::Damaged;
    }
    if (!check->digest.finish(check->rawSha1)) {
        teller->tell(false, "no SHA-1 of its data: the system's digest failed");
        return HunkPass::Damaged;
    }
    if (chd.compressed)
        teller->tell(true,
                     "every one of its %u hunks decodes and matches its CRC-16; the map "
                     "matches its own CRC",
                     chd.hunkcount);
    else
        teller->tell(true, "every one of its %u hunks reads (an uncompressed file has no CRCs)",
                     chd.hunkcount);
    return HunkPass::Whole;
}

// The SHA-1 of `length` payload bytes from `at`. False when they do not read.
bool payloadDigest(const ChdContainer& chd, uint64_t at, uint32_t length, uint8_t* digest,
                   uint8_t* piece) {
    Sha1 sha1;
    while (length > 0) {
        uint32_t take = length < payloadPiece ? length : payloadPiece;
        if (isoReadFully(chd.file, at, piece, take) != take)
            return false;
        sha1.add(piece, take);
        at += take;
        length -= take;
    }
    return sha1.finish(digest);
}

// The metadata's records for the sha1: the tag and payload SHA-1 of each checksummed entry,
// sorted, into `*records` (std::malloc; `*count` of them). False with a line when the chain is
// damaged.
bool metadataRecords(const ChdContainer& chd, Teller* teller, uint8_t** records, size_t* count) {
    *records = nullptr;
    *count = 0;
    size_t capacity = 0;
    auto* piece = static_cast<uint8_t*>(std::malloc(payloadPiece));
    if (!piece) {
        teller->tell(false, "not enough memory to read its metadata");
        return false;
    }
    ChdMetaEntry last{};
    ChdMetaWalk walk = chdWalkMetadata(
        chd.file, chd.fileBytes, chd.metaOffset, &last, [&](const ChdMetaEntry& entry) {
            if (!(entry.flags & CHD_META_CHECKSUMMED))
                return true;
            if (*count == capacity) {
                capacity = capacity ? capacity * 2 : 8;
                auto* grown = static_cast<uint8_t*>(std::realloc(*records, capacity * recordBytes));
                if (!grown) {
                    teller->tell(false, "not enough memory for its metadata's checksums");
                    return false;
                }
                *records = grown;
            }
            uint8_t* record = *records + size_t(*count) * recordBytes;
            chdPutBe(record, entry.tag, 4);
            if (!payloadDigest(chd, entry.at + CHD_META_HEAD_BYTES, entry.length, record + 4,
                               piece)) {
                teller->tell(false, "metadata entry %llu at byte %llu does not read",
                             (unsigned long long)entry.index, (unsigned long long)entry.at);
                return false;
            }
            ++*count;
            return true;
        });
    switch (walk) {
        case ChdMetaWalk::Loops:
            teller->tell(false, "its metadata chain loops");
            break;
        case ChdMetaWalk::HeadPastEnd:
            teller->tell(false, "metadata entry %llu at byte %llu lies past the end of the file",
                         (unsigned long long)last.index, (unsigned long long)last.at);
            break;
        case ChdMetaWalk::PayloadPastEnd:
            teller->tell(false,
                         "metadata entry %llu at byte %llu: its %u bytes run past the end "
                         "of the file",
                         (unsigned long long)last.index, (unsigned long long)last.at, last.length);
            break;
        default: // Done, or Stopped with the visitor's line
            break;
    }
    bool sound = walk == ChdMetaWalk::Done;
    std::free(piece);
    if (!sound) {
        std::free(*records);
        *records = nullptr;
        *count = 0;
        return false;
    }
    struct Record {
        uint8_t bytes[recordBytes];
    };
    auto* sorted = reinterpret_cast<Record*>(*records);
    std::sort(sorted, sorted + *count, [](const Record& a, const Record& b) {
        return std::memcmp(a.bytes, b.bytes, recordBytes) < 0;
    });
    return true;
}

// The sha1 from `rawSha1` and the metadata, held against the header's.
void checkSha1(const ChdContainer& chd, Teller* teller, const uint8_t* rawSha1, bool recomputed) {
    uint8_t* records = nullptr;
    size_t count = 0;
    if (!metadataRecords(chd, teller, &records, &count)) {
        teller->tell(false, "the SHA-1 of its data and metadata (sha1) not made");
        return;
    }
    Sha1 digest;
    digest.add(rawSha1, 20);
    digest.add(records, size_t(count) * recordBytes);
    std::free(records);
    uint8_t sha1[20];
    if (!digest.finish(sha1)) {
        teller->tell(false, "no SHA-1 of its data and metadata: the system's digest failed");
        return;
    }
    char made[41], header[41];
    chdSha1Text(sha1, made);
    chdSha1Text(chd.sha1, header);
    // Without the data's own SHA-1, the header's rawsha1 stands in: the metadata is checked.
    const char* data = recomputed ? "its data" : "the header's rawsha1";
    const char* entries = count == 1 ? "entry" : "entries";
    if (std::memcmp(sha1, chd.sha1, 20) == 0)
        teller->tell(true, "sha1 %s matches the SHA-1 of %s and its metadata (%llu checksummed %s)",
                     header, data, (unsigned long long)count, entries);
    else
        teller->tell(false,
                     "sha1: the header says %s, the SHA-1 of %s and its metadata (%llu "
                     "checksummed %s) is %s",
                     header, data, (unsigned long long)count, entries, made);
}
} // namespace

ChdCheck* chdCheckBegin(IsoImage* image, const IsoCheckHooks& hooks) {
    ChdState* state = chdOpen(isoFileOf(image), image->path);
    if (!state)
        return nullptr;
    auto* check = new (std::nothrow) ChdCheck(state, true, hooks);
    if (!check)
        chdRelease(state);
    return check;
}

void chdCheckRelease(ChdCheck* check) {
    delete check;
}

uint32_t chdCheckHunks(const ChdCheck* check) {
    return check->chd.hunkcount;
}

uint32_t chdCheckHunkBytes(const ChdCheck* check) {
    return check->chd.hunkbytes;
}

ChdState* chdCheckReaderBegin(const ChdCheck* check) {
    return chdOpen(check->chd.file, check->chd.path);
}

void chdCheckReaderEnd(ChdState* reader) {
    chdRelease(reader);
}

const uint8_t* chdCheckRead(ChdState* reader, uint32_t hunk, ChdHunkFault* fault) {
    return chdHunk(reader, hunk, fault);
}

void chdCheckTake(ChdCheck* check, const uint8_t* bytes, ChdHunkFault fault) {
    const ChdContainer& chd = check->chd;
    uint32_t hunk = check->taken++;
    uint32_t size = check->left < chd.hunkbytes ? uint32_t(check->left) : chd.hunkbytes;
    check->left -= size;
    if (bytes) {
        if (check->damaged == 0)
            check->digest.add(bytes, size);
        return;
    }
    if (++check->damaged <= toldHunks)
        check->teller.tell(false, "hunk %u of %u: %s", hunk, chd.hunkcount, faultText(fault));
}

IsoCheckResult chdCheckFinish(ChdCheck* check, bool stopped) {
    if (stopped || check->taken != check->chd.hunkcount)
        return IsoCheckResult::Stopped;
    const ChdContainer& chd = check->chd;
    Teller& teller = check->teller;
    HunkPass pass = hunksOutcome(check);
    // chdman leaves both SHA-1s of an uncompressed file zero: it has none to check.
    static constexpr uint8_t unset[20] = {};
    if (!chd.compressed && std::memcmp(chd.rawSha1, unset, 20) == 0 &&
        std::memcmp(chd.sha1, unset, 20) == 0) {
        teller.tell(true, "its header holds no SHA-1s, as an uncompressed file's need not");
        return teller.failed ? IsoCheckResult::Fails : IsoCheckResult::Holds;
    }
    bool recomputed = pass == HunkPass::Whole;
    const uint8_t* rawSha1 = check->rawSha1;
    if (recomputed) {
        char made[41], header[41];
        chdSha1Text(rawSha1, made);
        chdSha1Text(chd.rawSha1, header);
        if (std::memcmp(rawSha1, chd.rawSha1, 20) == 0)
            teller.tell(true, "rawsha1 %s matches the SHA-1 of its %llu bytes of data", header,
                        (unsigned long long)chd.logicalBytes);
        else
            teller.tell(false, "rawsha1: the header says %s, the SHA-1 of its data is %s", header,
                        made);
    }
    checkSha1(chd, &teller, recomputed ? rawSha1 : chd.rawSha1, recomputed);
    return teller.failed ? IsoCheckResult::Fails : IsoCheckResult::Holds;
}

IsoCheckResult chdVerify(ChdState* state, const IsoCheckHooks& hooks) {
    ChdCheck check(state, false, hooks);
    uint32_t hunks = check.chd.hunkcount;
    for (uint32_t hunk = 0; hunk < hunks; ++hunk) {
        if (hooks.progress && !hooks.progress(hooks.context, hunk, hunks))
            return IsoCheckResult::Stopped;
        ChdHunkFault fault = ChdHunkFault::None;
        const uint8_t* bytes = chdHunk(state, hunk, &fault);
        chdCheckTake(&check, bytes, fault);
    }
    return chdCheckFinish(&check, false);
}
