#include "halyard/crypto/aes.h"
#include "halyard/crypto/aes_ni.h"
#include "halyard/util/errors.h"
#include "halyard/util/random.h"

#include "tests/crypto/test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Halyard;
using namespace Halyard::Encryption;
using HalyardTest::Hex;

namespace {

// IGE straight from its definition, one ECB block at a time, as an independent reference.
std::vector<uint8_t> ReferenceIge(const std::vector<uint8_t>& in, const std::vector<uint8_t>& key,
                                  const std::vector<uint8_t>& iv, bool encrypt) {
    uint8_t a[16], b[16];
    std::memcpy(a, iv.data() + (encrypt ? 0 : 16), 16);
    std::memcpy(b, iv.data() + (encrypt ? 16 : 0), 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(in.size());
    for (size_t i = 0; i < in.size(); i += 16) {
        uint8_t block[16];
        for (int j = 0; j < 16; ++j)
            block[j] = in[i + j] ^ a[j];
        int n = 0;
        EVP_CipherUpdate(ctx, block, &n, block, 16);
        for (int j = 0; j < 16; ++j)
            out[i + j] = block[j] ^ b[j];
        std::memcpy(a, out.data() + i, 16);
        std::memcpy(b, in.data() + i, 16);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::vector<uint8_t> RandomVector(size_t n) {
    std::vector<uint8_t> v(n);
    Helpers::RandomBytes(v);
    return v;
}

// Every case runs on the processor's AES instructions (when present) and on the EVP fallback.
class AesIge : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        Detail::UseHardwareAes(GetParam());
        if (GetParam() && !Detail::AesNiAvailable())
            GTEST_SKIP() << "no AES instructions on this processor";
    }
    void TearDown() override { Detail::UseHardwareAes(true); }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Paths, AesIge, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Hardware" : "Evp"; });

TEST_P(AesIge, OneBlockWithZeroIvIsEcbKnownAnswer) {
    // FIPS-197 appendix C.3 (AES-256).
    auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto plain = Hex("00112233445566778899aabbccddeeff");
    auto cipher = Hex("8ea2b7ca516745bfeafc49904b496089");
    std::vector<uint8_t> iv(32, 0);
    EXPECT_EQ(AES_IGE_EncryptDecrypt(plain, key, iv, true), cipher);
    EXPECT_EQ(AES_IGE_EncryptDecrypt(cipher, key, iv, false), plain);
}

TEST_P(AesIge, TwoBlockKnownAnswerChainsBothHalvesOfTheIv) {
    // Block 0: E(p0 ^ iv1) ^ iv2; block 1: E(p1 ^ c0) ^ p0 - built from the FIPS-197 block: with
    // p0 = P ^ iv1 the inner cipher input is P, so c0 = C ^ iv2.
    auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto P = Hex("00112233445566778899aabbccddeeff");
    auto C = Hex("8ea2b7ca516745bfeafc49904b496089");
    std::vector<uint8_t> iv = HalyardTest::Sequence(32, 0x40);
    std::vector<uint8_t> plain(32);
    for (int i = 0; i < 16; ++i) {
        plain[i] = P[i] ^ iv[i];
        plain[16 + i] = P[i] ^ C[i] ^ iv[16 + i]; // makes p1 ^ c0 = P
    }
    std::vector<uint8_t> expected(32);
    for (int i = 0; i < 16; ++i) {
        expected[i] = C[i] ^ iv[16 + i];
        expected[16 + i] = C[i] ^ plain[i];
    }
    EXPECT_EQ(AES_IGE_EncryptDecrypt(plain, key, iv, true), expected);
    EXPECT_EQ(AES_IGE_EncryptDecrypt(expected, key, iv, false), plain);
}

TEST_P(AesIge, MatchesBlockwiseReferenceAcrossSizes) {
    for (size_t blocks : {1u, 2u, 3u, 17u, 1024u, 1025u, 32768u}) {
        auto key = RandomVector(32), iv = RandomVector(32), data = RandomVector(blocks * 16);
        auto encrypted = AES_IGE_EncryptDecrypt(data, key, iv, true);
        EXPECT_EQ(encrypted, ReferenceIge(data, key, iv, true)) << blocks;
        EXPECT_EQ(AES_IGE_EncryptDecrypt(encrypted, key, iv, false), data) << blocks;
        EXPECT_EQ(AES_IGE_EncryptDecrypt(data, key, iv, false), ReferenceIge(data, key, iv, false)) << blocks;
    }
}

TEST_P(AesIge, InPlaceAndEmptyAndIvUntouched) {
    auto key = RandomVector(32), iv = RandomVector(32), data = RandomVector(160);
    auto ivCopy = iv;
    auto expected = ReferenceIge(data, key, iv, true);
    auto buffer = data;
    AES_IGE_EncryptDecrypt(buffer, buffer, key, iv, true);
    EXPECT_EQ(buffer, expected);
    AES_IGE_EncryptDecrypt(buffer, buffer, key, iv, false);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(iv, ivCopy);
    EXPECT_TRUE(AES_IGE_EncryptDecrypt(std::vector<uint8_t>{}, key, iv, true).empty());
}

TEST_P(AesIge, RejectsSizesNotDivisibleBy16) {
    auto key = RandomVector(32), iv = RandomVector(32);
    for (size_t size : {1u, 15u, 20u, 33u}) {
        std::vector<uint8_t> data(size);
        try {
            AES_IGE_EncryptDecrypt(data, key, iv, true);
            ADD_FAILURE() << size;
        } catch (const HalyardException& e) {
            EXPECT_STREQ(e.what(), "AES_IGE input size not divisible by 16");
        }
    }
    std::vector<uint8_t> data(16);
    EXPECT_THROW(AES_IGE_EncryptDecrypt(data, RandomVector(16), iv, true), std::invalid_argument);
    EXPECT_THROW(AES_IGE_EncryptDecrypt(data, key, RandomVector(16), true), std::invalid_argument);
}
