#include "halyard/crypto/obfuscation.h"

#include "halyard/crypto/aes.h"
#include "halyard/crypto/hash.h"
#include "halyard/util/errors.h"
#include "halyard/util/random.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace Halyard::Encryption {

namespace {

struct KeyMaterial {
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 16> counter;
};

// Offsets 8-55 as given: key = the first 32 bytes, counter = the last 16; with a proxy key the key
// becomes SHA-256(key ‖ proxy key).
KeyMaterial DeriveKey(std::span<const uint8_t> material48, std::optional<std::span<const uint8_t>> proxyKey) {
    KeyMaterial km;
    std::memcpy(km.key.data(), material48.data(), 32);
    std::memcpy(km.counter.data(), material48.data() + 32, 16);
    if (proxyKey) {
        auto digest = Sha256::Hash({km.key, *proxyKey});
        km.key = digest;
    }
    return km;
}

// out = in XOR the next `length` key-stream bytes of `ctx` (in and out the same buffer or apart),
// in pieces OpenSSL's int lengths can take.
void ApplyKeyStream(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, uint64_t length) {
    while (length > 0) {
        int chunk = static_cast<int>(std::min<uint64_t>(length, INT_MAX / 2));
        int written = 0;
        if (EVP_EncryptUpdate(ctx, out, &written, in, chunk) != 1 || written != chunk)
            throw HalyardException("AES-CTR transform failed");
        in += chunk;
        out += chunk;
        length -= static_cast<uint64_t>(chunk);
    }
}

// Sets `ctx` up to go on from byte `position` of the key stream: the counter advanced by the
// whole blocks before it (OpenSSL increments the 16-byte block as one big-endian counter), then
// the used part of the block it falls in run through.
void StartAt(EVP_CIPHER_CTX* ctx, std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> counter,
             uint64_t position) {
    std::array<uint8_t, 16> block;
    std::memcpy(block.data(), counter.data(), 16);
    uint64_t add = position / 16;
    for (int i = 15; i >= 0 && add != 0; --i) {
        uint64_t sum = uint64_t(block[size_t(i)]) + (add & 0xff);
        block[size_t(i)] = static_cast<uint8_t>(sum);
        add = (add >> 8) + (sum >> 8);
    }
    if (EVP_EncryptInit_ex2(ctx, Aes256Ctr(), key.data(), block.data(), nullptr) != 1)
        throw HalyardException("Could not set up the AES transform");
    if (size_t used = position % 16) {
        std::array<uint8_t, 16> discard{};
        ApplyKeyStream(ctx, discard.data(), discard.data(), used);
    }
}

void CheckProxyKey(std::optional<std::span<const uint8_t>> proxyKey) {
    if (proxyKey && proxyKey->size() != 16)
        throw std::invalid_argument("proxy key must be 16 bytes");
}

} // namespace

AesCtr::AesCtr(std::span<const uint8_t> key, std::span<const uint8_t> counter) : ctx_(EVP_CIPHER_CTX_new()) {
    if (key.size() != 32 || counter.size() != 16) {
        EVP_CIPHER_CTX_free(ctx_);
        throw std::invalid_argument("AesCtr needs a 32-byte key and a 16-byte counter");
    }
    if (ctx_ == nullptr)
        throw std::bad_alloc();
    std::memcpy(key_.data(), key.data(), 32);
    std::memcpy(counter_.data(), counter.data(), 16);
    try {
        StartAt(ctx_, key_, counter_, 0);
    } catch (...) {
        EVP_CIPHER_CTX_free(ctx_);
        OPENSSL_cleanse(key_.data(), key_.size());
        throw;
    }
}

AesCtr::~AesCtr() {
    Dispose();
}

void AesCtr::Dispose() {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    OPENSSL_cleanse(key_.data(), key_.size());
}

CtrStretch AesCtr::Skip(size_t length) {
    if (ctx_ == nullptr)
        throw ObjectDisposedError("AesCtr");
    CtrStretch stretch(key_, counter_, position_, length);
    position_ += length;
    StartAt(ctx_, key_, counter_, position_);
    return stretch;
}

CtrStretch::CtrStretch(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> counter,
                       uint64_t position, size_t length)
    : position_(position), length_(length) {
    std::memcpy(key_.data(), key.data(), 32);
    std::memcpy(counter_.data(), counter.data(), 16);
}

CtrStretch::~CtrStretch() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

void CtrStretch::Apply(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    if (in.size() != length_ || out.size() != length_)
        throw std::invalid_argument("CtrStretch::Apply needs buffers of the stretch's length");
    if (length_ == 0)
        return;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx)
        throw std::bad_alloc();
    StartAt(ctx.get(), key_, counter_, position_);
    ApplyKeyStream(ctx.get(), in.data(), out.data(), length_);
}

void AesCtr::EncryptDecrypt(std::span<uint8_t> buffer) {
    EncryptDecrypt(buffer.data(), static_cast<int64_t>(buffer.size()));
}

void AesCtr::EncryptDecrypt(uint8_t* buffer, int64_t length) {
    if (length <= 0)
        return;
    if (ctx_ == nullptr)
        throw ObjectDisposedError("AesCtr");
    ApplyKeyStream(ctx_, buffer, buffer, static_cast<uint64_t>(length));
    position_ += static_cast<uint64_t>(length);
}

bool IsForbiddenHeaderStart(std::span<const uint8_t> first8) {
    if (first8[0] == 0xEF)
        return true;
    uint32_t word = static_cast<uint32_t>(first8[0]) | static_cast<uint32_t>(first8[1]) << 8 |
                    static_cast<uint32_t>(first8[2]) << 16 | static_cast<uint32_t>(first8[3]) << 24;
    switch (word) {
    case 0x44414548: // HEAD
    case 0x54534F50: // POST
    case 0x20544547: // GET
    case 0x4954504F: // OPTI
    case 0x02010316: // a TLS record
    case 0xDDDDDDDD:
    case 0xEEEEEEEE:
        return true;
    default:
        break;
    }
    return first8[4] == 0 && first8[5] == 0 && first8[6] == 0 && first8[7] == 0;
}

Obfuscation InitObfuscation(std::optional<std::span<const uint8_t>> proxyKey, uint8_t protocol, int dc) {
    CheckProxyKey(proxyKey);
    Obfuscation result;
    auto& header = result.header;
    do
        Helpers::RandomBytes(std::span(header).first(58));
    while (IsForbiddenHeaderStart(std::span(header).first(8)));

    header[62] = header[56];
    header[63] = header[57];
    header[56] = header[57] = header[58] = header[59] = protocol;
    header[60] = static_cast<uint8_t>(dc);
    header[61] = static_cast<uint8_t>(dc >> 8);
    std::reverse(header.begin() + 8, header.begin() + 56);

    std::array<uint8_t, 48> reversed;
    std::reverse_copy(header.begin() + 8, header.begin() + 56, reversed.begin());
    KeyMaterial send = DeriveKey(std::span(header).subspan(8, 48), proxyKey);
    KeyMaterial recv = DeriveKey(reversed, proxyKey);
    result.sendCtr = std::make_unique<AesCtr>(send.key, send.counter);
    result.recvCtr = std::make_unique<AesCtr>(recv.key, recv.counter);
    OPENSSL_cleanse(&send, sizeof send);
    OPENSSL_cleanse(&recv, sizeof recv);

    std::array<uint8_t, 64> encrypted = header;
    result.sendCtr->EncryptDecrypt(encrypted);
    std::memcpy(header.data() + 56, encrypted.data() + 56, 8);
    return result;
}

AcceptedObfuscation AcceptObfuscation(std::span<const uint8_t> header,
                                      std::optional<std::span<const uint8_t>> proxyKey) {
    CheckProxyKey(proxyKey);
    if (header.size() != 64)
        throw std::invalid_argument("obfuscation header must be 64 bytes");
    std::array<uint8_t, 48> reversed;
    std::reverse_copy(header.begin() + 8, header.begin() + 56, reversed.begin());
    KeyMaterial clientSend = DeriveKey(header.subspan(8, 48), proxyKey);
    KeyMaterial clientRecv = DeriveKey(reversed, proxyKey);
    AcceptedObfuscation result;
    result.recvCtr = std::make_unique<AesCtr>(clientSend.key, clientSend.counter);
    result.sendCtr = std::make_unique<AesCtr>(clientRecv.key, clientRecv.counter);
    OPENSSL_cleanse(&clientSend, sizeof clientSend);
    OPENSSL_cleanse(&clientRecv, sizeof clientRecv);

    std::array<uint8_t, 64> plain;
    std::copy(header.begin(), header.end(), plain.begin());
    result.recvCtr->EncryptDecrypt(plain);
    uint8_t tag = plain[56];
    if ((tag != IntermediateProtocol && tag != PaddedIntermediateProtocol) || plain[57] != tag ||
        plain[58] != tag || plain[59] != tag)
        throw HalyardException("Invalid obfuscation header");
    result.protocol = tag;
    result.dc = static_cast<int16_t>(static_cast<uint16_t>(plain[60] | plain[61] << 8));
    return result;
}

} // namespace Halyard::Encryption
