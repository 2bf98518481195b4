#pragma once
// AES in CBC mode with PKCS#7 padding, the session file's encryption. The key size (16, 24 or 32
// bytes) picks AES-128, -192 or -256.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Halyard {

class AesCbc {
public:
    // Throws std::invalid_argument for a key that is not an AES key size.
    explicit AesCbc(std::span<const uint8_t> key);
    ~AesCbc();
    AesCbc(const AesCbc&) = delete;
    AesCbc& operator=(const AesCbc&) = delete;

    // Encrypts the concatenation of the parts as one chain from iv, padded, into out, which must
    // hold PaddedLength of the total; returns the count written.
    size_t Encrypt(std::span<const uint8_t> iv, std::initializer_list<std::span<const uint8_t>> parts,
                   std::span<uint8_t> out);
    // Decrypts and removes the padding; a length that is not whole blocks or a bad padding throws
    // std::runtime_error.
    std::vector<uint8_t> Decrypt(std::span<const uint8_t> iv, std::span<const uint8_t> ciphertext);

    // The ciphertext length for a plaintext of that many bytes: always at least one padding byte.
    static size_t PaddedLength(size_t plainLength) { return plainLength / 16 * 16 + 16; }

private:
    std::vector<uint8_t> key_;
    struct Context;
    std::unique_ptr<Context> ctx_;
};

} // namespace Halyard
