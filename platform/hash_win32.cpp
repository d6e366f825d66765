// Message digests on Windows: the system's CNG primitives (bcrypt.dll).
#include "platform/hash.h"

#include <windows.h>

#include <bcrypt.h>
#include <new>

// Both handles start as null and are owned by this struct until hashRelease.
struct PlatformHash {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE handle;
    HashKind kind;
};

namespace {
// An NTSTATUS is negative for warnings and errors, zero or positive for success and information.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}
} // namespace

size_t hashDigestSize(HashKind kind) {
    return kind == HashKind::Md5 ? 16 : 20;
}

PlatformHash* hashCreate(HashKind kind) {
    auto* hash = new (std::nothrow) PlatformHash{nullptr, nullptr, kind};
    if (!hash)
        return nullptr;
    LPCWSTR name = kind == HashKind::Md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA1_ALGORITHM;
    if (!succeeded(BCryptOpenAlgorithmProvider(&hash->algorithm, name, nullptr, 0))) {
        delete hash;
        return nullptr;
    }
    // The hash object's memory is left to the system.
    if (!succeeded(BCryptCreateHash(hash->algorithm, &hash->handle, nullptr, 0, nullptr, 0, 0))) {
        // The provider is already open at this point, so it has to be closed before the struct
        // holding its handle goes.
        BCryptCloseAlgorithmProvider(hash->algorithm, 0);
        delete hash;
        return nullptr;
    }
    return hash;
}

bool hashUpdate(PlatformHash* hash, const void* data, size_t size) {
    // BCryptHashData takes at most a ULONG's worth at a time.
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
        // Pieces of at most 1 GiB fit a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB. If a later
        // piece fails, the earlier ones are already in the digest. A size of zero makes no call
        // and succeeds.
        ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        if (!succeeded(BCryptHashData(hash->handle, bytes, piece, 0)))
            return false;
        bytes += piece;
        size -= piece;
    }
    return true;
}

bool hashFinish(PlatformHash* hash, uint8_t* digest) {
    // BCryptFinishHash wants the exact digest length, 16 or 20, not merely a large enough buffer.
    ULONG length = static_cast<ULONG>(hashDigestSize(hash->kind));
    return succeeded(BCryptFinishHash(hash->handle, digest, length, 0));
}

void hashRelease(PlatformHash* hash) {
    if (!hash)
        return;
    // Released in the reverse order of creation: the hash first, then the provider it was made
    // from.
    if (hash->handle)
        BCryptDestroyHash(hash->handle);
    if (hash->algorithm)
        BCryptCloseAlgorithmProvider(hash->algorithm, 0);
    delete hash;
}
