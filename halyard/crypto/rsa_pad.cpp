#include "halyard/crypto/rsa_pad.h"

#include "halyard/crypto/aes.h"
#include "halyard/crypto/arithmetic.h"
#include "halyard/crypto/hash.h"
#include "halyard/util/errors.h"
#include "halyard/util/random.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace Halyard::Encryption {

namespace {

int64_t ReadLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

} // namespace

std::vector<uint8_t> RsaPadEncrypt(std::span<const uint8_t> data, const RsaPublicKey& key) {
    if (data.size() > MaxRsaPadData)
        throw HalyardException("PQInnerData too big");
    BigInteger n = BigInteger::FromBigEndian(key.n);
    BigInteger e = BigInteger::FromBigEndian(key.e);
    std::array<uint8_t, 256> block;
    static const uint8_t zeroIv[32] = {};
    for (;;) {
        std::array<uint8_t, 32> tempKey;
        Helpers::RandomBytes(tempKey);
        std::copy(tempKey.begin(), tempKey.end(), block.begin());
        std::copy(data.begin(), data.end(), block.begin() + 32);
        Helpers::RandomBytes(std::span(block).subspan(32 + data.size(), 192 - data.size()));
        auto hash = Sha256::Hash({std::span(block).first(224)});
        std::copy(hash.begin(), hash.end(), block.begin() + 224);
        std::reverse(block.begin() + 32, block.begin() + 224);
        auto encrypted = AES_IGE_EncryptDecrypt(std::span(block).subspan(32, 224), tempKey, zeroIv, true);
        auto encryptedHash = Sha256::Hash({encrypted});
        for (int i = 0; i < 32; ++i)
            block[i] = tempKey[i] ^ encryptedHash[i];
        std::copy(encrypted.begin(), encrypted.end(), block.begin() + 32);
        OPENSSL_cleanse(tempKey.data(), tempKey.size());
        BigInteger x = BigInteger::FromBigEndian(block);
        if (x >= n)
            continue;
        OPENSSL_cleanse(block.data(), block.size());
        return Helpers::To256Bytes(x.ModPow(e, n));
    }
}

std::vector<uint8_t> RsaPadDecrypt(std::span<const uint8_t> encrypted, const BigInteger& n,
                                   const BigInteger& d) {
    if (encrypted.size() != 256)
        throw HalyardException("RSA encrypted data must be 256 bytes");
    BigInteger c = BigInteger::FromBigEndian(encrypted);
    if (c >= n)
        throw HalyardException("RSA encrypted data is not below the modulus");
    auto block = Helpers::To256Bytes(c.ModPow(d, n));
    auto encryptedPart = std::span<const uint8_t>(block).subspan(32, 224);
    auto encryptedHash = Sha256::Hash({encryptedPart});
    std::array<uint8_t, 32> tempKey;
    for (int i = 0; i < 32; ++i)
        tempKey[i] = block[i] ^ encryptedHash[i];
    static const uint8_t zeroIv[32] = {};
    auto decrypted = AES_IGE_EncryptDecrypt(encryptedPart, tempKey, zeroIv, false);
    std::vector<uint8_t> dataWithPadding(decrypted.begin(), decrypted.begin() + 192);
    std::reverse(dataWithPadding.begin(), dataWithPadding.end());
    auto hash = Sha256::Hash({tempKey, dataWithPadding});
    if (!EqualDigests(hash, std::span<const uint8_t>(decrypted).subspan(192, 32)))
        throw HalyardException("RSA padded data hash mismatch");
    return dataWithPadding;
}

TmpAesKeyIv ConstructTmpAESKeyIV(std::span<const uint8_t> serverNonce, std::span<const uint8_t> newNonce) {
    if (serverNonce.size() != 16 || newNonce.size() != 32)
        throw std::invalid_argument("nonces must be 16 and 32 bytes");
    auto newServer = Sha1::Hash({newNonce, serverNonce});
    auto serverNew = Sha1::Hash({serverNonce, newNonce});
    auto newNew = Sha1::Hash({newNonce, newNonce});
    TmpAesKeyIv result;
    std::memcpy(result.key.data(), newServer.data(), 20);
    std::memcpy(result.key.data() + 20, serverNew.data(), 12);
    std::memcpy(result.iv.data(), serverNew.data() + 12, 8);
    std::memcpy(result.iv.data() + 8, newNew.data(), 20);
    std::memcpy(result.iv.data() + 28, newNonce.data(), 4);
    return result;
}

int64_t AuthKeyId(std::span<const uint8_t> authKey) {
    auto hash = Sha1::Hash({authKey});
    return ReadLe64(hash.data() + 12);
}

std::array<uint8_t, 16> NewNonceHash(std::span<const uint8_t> newNonce, uint8_t number,
                                     std::span<const uint8_t> authKey) {
    auto authHash = Sha1::Hash({authKey});
    uint8_t n[1] = {number};
    auto digest = Sha1::Hash({newNonce, n, std::span<const uint8_t>(authHash).first(8)});
    std::array<uint8_t, 16> result;
    std::memcpy(result.data(), digest.data() + 4, 16);
    return result;
}

int64_t InitialSalt(std::span<const uint8_t> newNonce, std::span<const uint8_t> serverNonce) {
    return ReadLe64(newNonce.data()) ^ ReadLe64(serverNonce.data());
}

} // namespace Halyard::Encryption
