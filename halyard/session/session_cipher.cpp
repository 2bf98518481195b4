#include "halyard/session/session_cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace Halyard {

namespace {

const EVP_CIPHER* CipherFor(size_t keySize) {
    switch (keySize) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        throw std::invalid_argument("Specified key is not a valid size for this algorithm.");
    }
}

} // namespace

struct AesCbc::Context {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = nullptr;
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

AesCbc::AesCbc(std::span<const uint8_t> key)
    : key_(key.begin(), key.end()), ctx_(std::make_unique<Context>()) {
    ctx_->cipher = CipherFor(key.size());
    if (!ctx_->ctx)
        throw std::bad_alloc();
}

AesCbc::~AesCbc() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

size_t AesCbc::Encrypt(std::span<const uint8_t> iv, std::initializer_list<std::span<const uint8_t>> parts,
                       std::span<uint8_t> out) {
    size_t total = 0;
    for (auto part : parts)
        total += part.size();
    if (iv.size() != 16 || out.size() < PaddedLength(total) || total > INT_MAX - 16)
        throw std::invalid_argument("AES-CBC buffer sizes");
    // A fresh initialisation per call: the context is reusable after a final block this way.
    if (EVP_EncryptInit_ex(ctx_->ctx, ctx_->cipher, nullptr, key_.data(), iv.data()) != 1)
        throw std::runtime_error("AES-CBC initialisation failed");
    size_t written = 0;
    for (auto part : parts) {
        int n = 0;
        if (EVP_EncryptUpdate(ctx_->ctx, out.data() + written, &n, part.data(),
                              static_cast<int>(part.size())) != 1)
            throw std::runtime_error("AES-CBC encryption failed");
        written += static_cast<size_t>(n);
    }
    int n = 0;
    if (EVP_EncryptFinal_ex(ctx_->ctx, out.data() + written, &n) != 1)
        throw std::runtime_error("AES-CBC encryption failed");
    return written + static_cast<size_t>(n);
}

std::vector<uint8_t> AesCbc::Decrypt(std::span<const uint8_t> iv, std::span<const uint8_t> ciphertext) {
    if (iv.size() != 16)
        throw std::invalid_argument("AES-CBC IV size");
    if (ciphertext.empty() || ciphertext.size() % 16 != 0 || ciphertext.size() > INT_MAX)
        throw std::runtime_error("The input data is not a complete block.");
    if (EVP_DecryptInit_ex(ctx_->ctx, ctx_->cipher, nullptr, key_.data(), iv.data()) != 1)
        throw std::runtime_error("AES-CBC initialisation failed");
    std::vector<uint8_t> plain(ciphertext.size() + 16);
    int n = 0;
    if (EVP_DecryptUpdate(ctx_->ctx, plain.data(), &n, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1)
        throw std::runtime_error("AES-CBC decryption failed");
    int m = 0;
    if (EVP_DecryptFinal_ex(ctx_->ctx, plain.data() + n, &m) != 1)
        throw std::runtime_error("Padding is invalid and cannot be removed.");
    plain.resize(static_cast<size_t>(n + m));
    return plain;
}

} // namespace Halyard
