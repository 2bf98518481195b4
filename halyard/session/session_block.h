#pragma once
// One session block: a 16-byte IV, then AES-CBC of (SHA-256 of the JSON text, the JSON text),
// PKCS#7-padded. Its length is 64 + 16 * floor(J / 16) for a JSON text of J bytes.

#include "halyard/session/session_cipher.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Halyard {

constexpr size_t SessionBlockLength(size_t jsonLength) {
    return jsonLength / 16 * 16 + 64;
}

// Encrypts json into buffer after the IV that buffer's first 16 bytes hold; buffer must hold
// SessionBlockLength(json.size()) bytes. Returns that length.
size_t EncodeSessionBlock(AesCbc& aes, std::span<uint8_t> buffer, std::string_view json);

// The JSON text of a block. Decryption failures throw std::runtime_error; a digest mismatch throws
// HalyardException "Integrity check failed in session loading".
std::string DecodeSessionBlock(AesCbc& aes, std::span<const uint8_t> block);

} // namespace Halyard
