#include "halyard/crypto/aes.h"

#include "halyard/crypto/aes_ni.h"

#include "halyard/util/errors.h"

#include <climits>
#include <cstring>

namespace Halyard::Encryption {

namespace {

struct FetchedCipher {
    EVP_CIPHER* cipher;
    explicit FetchedCipher(const char* name) : cipher(EVP_CIPHER_fetch(nullptr, name, nullptr)) {
        if (cipher == nullptr)
            throw HalyardException(std::string("AES cipher unavailable: ") + name);
        if (EVP_CIPHER_get_block_size(cipher) != 16 && std::strcmp(name, "AES-256-CTR") != 0)
            throw HalyardException("AES Blocksize is not 16 bytes");
    }
    ~FetchedCipher() { EVP_CIPHER_free(cipher); }
};

inline void Xor16(uint8_t* out, const uint8_t* a, const uint8_t* b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    x[0] ^= y[0];
    x[1] ^= y[1];
    std::memcpy(out, x, 16);
}

void CheckArguments(size_t dataSize, size_t outSize, size_t keySize, size_t ivSize) {
    if (dataSize % 16 != 0)
        throw HalyardException("AES_IGE input size not divisible by 16");
    if (outSize != dataSize)
        throw std::invalid_argument("AES_IGE output size differs from the input size");
    if (keySize != 32)
        throw std::invalid_argument("AES_IGE key must be 32 bytes");
    if (ivSize != 32)
        throw std::invalid_argument("AES_IGE IV must be 32 bytes");
}

// With y_i = out_i XOR in_(i-1), IGE encryption becomes y_i = E(y_(i-1) XOR in_i XOR in_(i-2)):
// plain CBC over a pre-whitened buffer, so the sequential part runs in OpenSSL's own CBC loop.
void EncryptIge(const uint8_t* in, uint8_t* out, size_t length, std::span<const uint8_t> key,
                std::span<const uint8_t> iv) {
    const uint8_t* iv2 = iv.data() + 16;
    CipherContext cbc(Aes256Cbc(), key, iv.first(16), true);
    // Chunks keep the whitening, the CBC pass and the unwhitening within the L1 cache.
    constexpr size_t chunkSize = 16384;
    static const uint8_t zero[16] = {};
    for (size_t start = 0; start < length; start += chunkSize) {
        size_t end = start + chunkSize < length ? start + chunkSize : length;
        for (size_t offset = start; offset < end; offset += 16) {
            const uint8_t* twoBack = offset >= 32 ? in + offset - 32 : offset == 16 ? iv2 : zero;
            Xor16(out + offset, in + offset, twoBack);
        }
        cbc.Update(out + start, out + start, end - start);
        for (size_t offset = start; offset < end; offset += 16)
            Xor16(out + offset, out + offset, offset == 0 ? iv2 : in + offset - 16);
    }
}

// Decryption feeds each output block into the next cipher input, so it stays a block loop over one
// reused ECB context.
void DecryptIge(const uint8_t* in, uint8_t* out, size_t length, std::span<const uint8_t> key,
                std::span<const uint8_t> iv) {
    const uint8_t* previousOut = iv.data() + 16;
    const uint8_t* previousIn = iv.data();
    CipherContext ecb(Aes256Ecb(), key, {}, false);
    EVP_CIPHER_CTX* ctx = ecb.Get();
    uint8_t block[16];
    for (size_t offset = 0; offset < length; offset += 16) {
        Xor16(block, in + offset, previousOut);
        if (EVP_Cipher(ctx, block, block, 16) <= 0)
            throw HalyardException("AES block decryption failed");
        Xor16(out + offset, block, previousIn);
        previousOut = out + offset;
        previousIn = in + offset;
    }
}

} // namespace

const EVP_CIPHER* Aes256Ecb() {
    static FetchedCipher cipher("AES-256-ECB");
    return cipher.cipher;
}

const EVP_CIPHER* Aes256Cbc() {
    static FetchedCipher cipher("AES-256-CBC");
    return cipher.cipher;
}

const EVP_CIPHER* Aes256Ctr() {
    static FetchedCipher cipher("AES-256-CTR");
    return cipher.cipher;
}

CipherContext::CipherContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                             std::span<const uint8_t> iv, bool encrypt)
    : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr)
        throw std::bad_alloc();
    if (EVP_CipherInit_ex2(ctx_, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                           nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx_);
        throw HalyardException("Could not set up the AES transform");
    }
}

CipherContext::~CipherContext() {
    EVP_CIPHER_CTX_free(ctx_);
}

void CipherContext::Update(const uint8_t* in, uint8_t* out, size_t length) {
    // Chunks stay block-aligned so a chunk boundary never splits a block.
    constexpr size_t maxChunk = (static_cast<size_t>(INT_MAX) / 16) * 16;
    while (length > 0) {
        size_t chunk = length < maxChunk ? length : maxChunk;
        int written = 0;
        if (EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(chunk)) != 1 ||
            static_cast<size_t>(written) != chunk)
            throw HalyardException("AES transform failed");
        in += chunk;
        out += chunk;
        length -= chunk;
    }
}

void AES_IGE_EncryptDecrypt(std::span<const uint8_t> data, std::span<uint8_t> out,
                            std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt) {
    CheckArguments(data.size(), out.size(), key.size(), iv.size());
    if (data.empty())
        return;
    std::vector<uint8_t> copy;
    const uint8_t* in = data.data();
    bool hardware = Detail::HardwareAesEnabled();
    // The AES-NI loops keep the previous blocks in registers and so work in place; the EVP paths
    // read earlier input blocks after writing over them.
    bool inPlace = hardware && in == out.data();
    if (!inPlace && in < out.data() + out.size() && out.data() < in + data.size()) {
        copy.assign(data.begin(), data.end());
        in = copy.data();
    }
    if (hardware)
        Detail::AesNiIge(in, out.data(), data.size(), key.data(), iv.data(), encrypt);
    else if (encrypt)
        EncryptIge(in, out.data(), data.size(), key, iv);
    else
        DecryptIge(in, out.data(), data.size(), key, iv);
}

std::vector<uint8_t> AES_IGE_EncryptDecrypt(std::span<const uint8_t> data, std::span<const uint8_t> key,
                                            std::span<const uint8_t> iv, bool encrypt) {
    if (data.size() % 16 != 0)
        throw HalyardException("AES_IGE input size not divisible by 16");
    std::vector<uint8_t> out(data.size());
    AES_IGE_EncryptDecrypt(data, out, key, iv, encrypt);
    return out;
}

} // namespace Halyard::Encryption
