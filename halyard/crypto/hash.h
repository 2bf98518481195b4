#pragma once
// SHA-1, SHA-256 and HMAC-SHA-256 over OpenSSL's EVP, as reusable hashing objects and one-shot calls.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace Halyard {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

// A reusable incremental hash; each direction of a connection owns its own, so no state is shared.
class HashObject {
public:
    explicit HashObject(const EVP_MD* md);
    ~HashObject();
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;

    // Starts a new digest (implicit after Final).
    void Reset();
    void Update(std::span<const uint8_t> data);
    // Writes the digest to `out` (its size must be the digest size) and starts over.
    void Final(std::span<uint8_t> out);

private:
    EVP_MD_CTX* ctx_;
    const EVP_MD* md_;
    size_t size_;
};

class Sha1 : public HashObject {
public:
    Sha1();
    Sha1Digest Final();
    using HashObject::Final;
    static Sha1Digest Hash(std::initializer_list<std::span<const uint8_t>> parts);
};

class Sha256 : public HashObject {
public:
    Sha256();
    Sha256Digest Final();
    using HashObject::Final;
    static Sha256Digest Hash(std::initializer_list<std::span<const uint8_t>> parts);
};

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);

// Constant-time comparison for digests and message keys.
bool EqualDigests(std::span<const uint8_t> a, std::span<const uint8_t> b);

} // namespace Halyard
