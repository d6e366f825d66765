// Message digests through the system's crypto library: MD5 and SHA-1, fed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>

enum class HashKind { Md5, Sha1 };

constexpr size_t HASH_MAX_DIGEST = 20;

struct PlatformHash;

// The digest length of a kind: 16 or 20 bytes.
size_t hashDigestSize(HashKind kind);
// A new digest in progress; none when the system cannot provide one.
PlatformHash* hashCreate(HashKind kind);
// Adds `size` bytes. False when the system refused them; the digest is then of no use.
bool hashUpdate(PlatformHash* hash, const void* data, size_t size);
// Ends the digest and writes hashDigestSize(kind) bytes to `digest`. Call it once.
bool hashFinish(PlatformHash* hash, uint8_t* digest);
void hashRelease(PlatformHash* hash);

// The digest of `size` bytes in one call. False when the system gave none.
inline bool hashOf(HashKind kind, const void* data, size_t size, uint8_t* digest) {
    PlatformHash* hash = hashCreate(kind);
    bool done = hash && hashUpdate(hash, data, size) && hashFinish(hash, digest);
    hashRelease(hash);
    return done;
}
