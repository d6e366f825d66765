// Message digests natively: OpenSSL's libcrypto, through its EVP interface.
#include "platform/hash.h"

#include <new>
#include <openssl/evp.h>

// Owns the context; the kind is kept so that hashFinish can check the length it gets.
struct PlatformHash {
    EVP_MD_CTX* context;
    HashKind kind;
};

size_t hashDigestSize(HashKind kind) {
    return kind == HashKind::Md5 ? 16 : 20;
}

PlatformHash* hashCreate(HashKind kind) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context)
        return nullptr;
    const EVP_MD* method = kind == HashKind::Md5 ? EVP_md5() : EVP_sha1();
    auto* hash = new (std::nothrow) PlatformHash{context, kind};
    // When the allocation failed, the init is skipped and delete gets a null pointer, which it
    // ignores. The context is freed separately because the struct has no destructor.
    if (!hash || EVP_DigestInit_ex(context, method, nullptr) != 1) {
        delete hash;
        EVP_MD_CTX_free(context);
        return nullptr;
    }
    return hash;
}

bool hashUpdate(PlatformHash* hash, const void* data, size_t size) {
    return EVP_DigestUpdate(hash->context, data, size) == 1;
}

bool hashFinish(PlatformHash* hash, uint8_t* digest) {
    unsigned int length = 0;
    // Writes the 16 or 20 bytes straight into the caller's buffer, which must have that room;
    // afterwards the context takes no more data.
    return EVP_DigestFinal_ex(hash->context, digest, &length) == 1 &&
           length == hashDigestSize(hash->kind);
}

void hashRelease(PlatformHash* hash) {
    if (!hash)
        return;
    EVP_MD_CTX_free(hash->context);
    delete hash;
}
