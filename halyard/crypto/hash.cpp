#include "halyard/crypto/hash.h"

#include "halyard/util/errors.h"

#include <openssl/crypto.h>
#include <openssl/params.h>

#include <string>

namespace Halyard {

namespace {

// An implicitly fetched algorithm (EVP_sha256()) is looked up again in the provider tables at every
// EVP_DigestInit_ex; an explicitly fetched one is not. The fetched objects are kept for the
// process's lifetime: OpenSSL's own exit handler releases the providers behind them.
const EVP_MD* FetchDigest(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr)
        throw HalyardException(std::string(name) + " is not available");
    return md;
}

const EVP_MD* Sha1Algorithm() {
    static const EVP_MD* md = FetchDigest("SHA1");
    return md;
}

const EVP_MD* Sha256Algorithm() {
    static const EVP_MD* md = FetchDigest("SHA256");
    return md;
}

EVP_MAC* HmacAlgorithm() {
    static EVP_MAC* mac = [] {
        EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (fetched == nullptr)
            throw HalyardException("HMAC is not available");
        return fetched;
    }();
    return mac;
}

} // namespace

HashObject::HashObject(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()), md_(md), size_(EVP_MD_get_size(md)) {
    if (ctx_ == nullptr)
        throw HalyardException("Could not create a hashing context");
    Reset();
}

HashObject::~HashObject() {
    EVP_MD_CTX_free(ctx_);
}

void HashObject::Reset() {
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1)
        throw HalyardException("Could not start a digest");
}

void HashObject::Update(std::span<const uint8_t> data) {
    if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1)
        throw HalyardException("Could not update a digest");
}

void HashObject::Final(std::span<uint8_t> out) {
    if (out.size() != size_)
        throw std::invalid_argument("digest buffer has the wrong size");
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &length) != 1)
        throw HalyardException("Could not finish a digest");
    Reset();
}

Sha1::Sha1() : HashObject(Sha1Algorithm()) {}

Sha1Digest Sha1::Final() {
    Sha1Digest digest;
    HashObject::Final(digest);
    return digest;
}

Sha1Digest Sha1::Hash(std::initializer_list<std::span<const uint8_t>> parts) {
    Sha1 sha;
    for (auto part : parts)
        sha.Update(part);
    return sha.Final();
}

Sha256::Sha256() : HashObject(Sha256Algorithm()) {}

Sha256Digest Sha256::Final() {
    Sha256Digest digest;
    HashObject::Final(digest);
    return digest;
}

Sha256Digest Sha256::Hash(std::initializer_list<std::span<const uint8_t>> parts) {
    Sha256 sha;
    for (auto part : parts)
        sha.Update(part);
    return sha.Final();
}

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HmacAlgorithm());
    if (ctx == nullptr)
        throw HalyardException("Could not create an HMAC context");
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
                           OSSL_PARAM_construct_end()};
    Sha256Digest digest;
    size_t length = 0;
    bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
    for (auto part : parts)
        ok = ok && (part.empty() || EVP_MAC_update(ctx, part.data(), part.size()) == 1);
    ok = ok && EVP_MAC_final(ctx, digest.data(), &length, digest.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok || length != digest.size())
        throw HalyardException("HMAC-SHA-256 failed");
    return digest;
}

bool EqualDigests(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace Halyard
