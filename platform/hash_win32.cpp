// Message digests on Windows: the system's CNG primitives (bcrypt.dll).
#include "platform/hash.h"

#include <windows.h>

#include <bcrypt.h>
#include <new>

struct PlatformHash {
    BCRYPT_HASH_HANDLE handle;
    HashKind kind;
};

namespace {
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// A provider of the system's, opened once and closed when the module ends: opening one costs
// far more than a digest of a CHD hunk, and the writer takes one for every hunk. Threads may
// share a provider; each digest has its own hash object.
struct Provider {
    BCRYPT_ALG_HANDLE handle = nullptr;
    explicit Provider(LPCWSTR name) {
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle, name, nullptr, 0)))
            handle = nullptr;
    }
    ~Provider() {
        if (handle)
            BCryptCloseAlgorithmProvider(handle, 0);
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
};

BCRYPT_ALG_HANDLE providerOf(HashKind kind) {
    if (kind == HashKind::Md5) {
        static Provider md5(BCRYPT_MD5_ALGORITHM);
        return md5.handle;
    }
    static Provider sha1(BCRYPT_SHA1_ALGORITHM);
    return sha1.handle;
}
} // namespace

size_t hashDigestSize(HashKind kind) {
    return kind == HashKind::Md5 ? 16 : 20;
}

PlatformHash* hashCreate(HashKind kind) {
    BCRYPT_ALG_HANDLE provider = providerOf(kind);
    if (!provider)
        return nullptr;
    auto* hash = new (std::nothrow) PlatformHash{nullptr, kind};
    if (!hash)
        return nullptr;
    // The hash object's memory is left to the system.
    if (!succeeded(BCryptCreateHash(provider, &hash->handle, nullptr, 0, nullptr, 0, 0))) {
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
    if (hash->handle)
        BCryptDestroyHash(hash->handle);
    delete hash;
}
