#pragma once
// AES-256 in IGE mode (the message envelope and the key exchange) and the process-wide AES
// primitives it is built from.

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

namespace Halyard::Encryption {

// The process-wide AES-256 ciphers, fetched once; fails with "AES Blocksize is not 16 bytes" when
// the provider's block size is not 128 bits.
const EVP_CIPHER* Aes256Ecb();
const EVP_CIPHER* Aes256Cbc();
const EVP_CIPHER* Aes256Ctr();

// IGE with the convention that iv bytes 0-15 stand for the previous output block and 16-31 for
// the previous input block when encrypting (swapped when decrypting). The IV is not modified.
// Fails with "AES_IGE input size not divisible by 16" before any key schedule is made.
std::vector<uint8_t> AES_IGE_EncryptDecrypt(std::span<const uint8_t> data, std::span<const uint8_t> key,
                                            std::span<const uint8_t> iv, bool encrypt);

// The same into a caller's buffer of the same size (it may be the input itself).
void AES_IGE_EncryptDecrypt(std::span<const uint8_t> data, std::span<uint8_t> out,
                            std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt);

// An EVP context owned for one operation.
class CipherContext {
public:
    CipherContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                  bool encrypt);
    ~CipherContext();
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    // Processes whole bytes (blocks for ECB/CBC) from in to out; in and out may be the same.
    void Update(const uint8_t* in, uint8_t* out, size_t length);
    EVP_CIPHER_CTX* Get() { return ctx_; }

private:
    EVP_CIPHER_CTX* ctx_;
};

} // namespace Halyard::Encryption
