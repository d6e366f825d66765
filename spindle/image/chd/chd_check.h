// The CHD integrity check of `verify` in parts that threads share: each worker decodes and
// checks hunks with a reader of its own, the calling thread takes the hunks in order (their
// faults told, their bytes fed to the SHA-1 of the logical data) and finishes with both
// SHA-1s. The lines told are those of the form's own check (chdVerify), which runs the same
// parts on one thread.
#pragma once

#include "spindle/image/chd/chd.h"

#include <cstdint>

struct IsoImage;
struct ChdCheck;

// The check of `image`, an opened image of the CHD form: a reader of its own on the image's
// file. None (with the library's line) when it does not open again or memory runs out.
ChdCheck* chdCheckBegin(IsoImage* image, const IsoCheckHooks& hooks);
void chdCheckRelease(ChdCheck* check);
uint32_t chdCheckHunks(const ChdCheck* check);
uint32_t chdCheckHunkBytes(const ChdCheck* check);

// A worker's reader of the file's hunks (none when it does not open), and its release.
ChdState* chdCheckReaderBegin(const ChdCheck* check);
void chdCheckReaderEnd(ChdState* reader);
// Hunk `hunk` read and decoded by `reader`, and in a compressed file held against the map's
// CRC-16: its hunkbytes bytes, valid until the reader's next read; none with the fault.
const uint8_t* chdCheckRead(ChdState* reader, uint32_t hunk, ChdHunkFault* fault);

// The calling thread, hunk by hunk from 0: the hunk's bytes, or none with its fault. The
// progress hook is not called (the caller shows its own).
void chdCheckTake(ChdCheck* check, const uint8_t* bytes, ChdHunkFault fault);
// After the hunks (all of them, or fewer when the run was `stopped`): the hunks' outcome, the
// rawsha1 and the sha1 told; what the check found.
IsoCheckResult chdCheckFinish(ChdCheck* check, bool stopped);
