#include "halyard/session/session_block.h"

#include "halyard/util/errors.h"

#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace Halyard {

size_t EncodeSessionBlock(AesCbc& aes, std::span<uint8_t> buffer, std::string_view json) {
    size_t length = SessionBlockLength(json.size());
    if (buffer.size() < length)
        throw std::invalid_argument("session block buffer too small");
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(json.data()), json.size(), digest);
    std::span<const uint8_t> jsonBytes(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    aes.Encrypt(buffer.first(16), {std::span<const uint8_t>(digest), jsonBytes},
                buffer.subspan(16, length - 16));
    return length;
}

std::string DecodeSessionBlock(AesCbc& aes, std::span<const uint8_t> block) {
    if (block.size() < 16)
        throw std::runtime_error("The input data is not a complete block.");
    std::vector<uint8_t> plain = aes.Decrypt(block.first(16), block.subspan(16));
    uint8_t digest[SHA256_DIGEST_LENGTH];
    if (plain.size() >= 32)
        SHA256(plain.data() + 32, plain.size() - 32, digest);
    if (plain.size() < 32 || std::memcmp(digest, plain.data(), 32) != 0)
        throw HalyardException("Integrity check failed in session loading");
    return std::string(reinterpret_cast<const char*>(plain.data()) + 32, plain.size() - 32);
}

} // namespace Halyard
