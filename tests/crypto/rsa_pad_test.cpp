#include "halyard/crypto/arithmetic.h"
#include "halyard/crypto/hash.h"
#include "halyard/crypto/rsa_pad.h"
#include "halyard/crypto/server_keys.h"
#include "halyard/util/errors.h"
#include "halyard/util/random.h"
#include "testdc/auth_key_server.h"

#include "tests/crypto/test_bytes.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>

using namespace Halyard;
using namespace Halyard::Encryption;

namespace {

const HalyardTestDC::RsaKeyPair& TestKey() {
    static auto key = HalyardTestDC::RsaKeyPair::Generate();
    return *key;
}

std::vector<uint8_t> Random(size_t n) {
    std::vector<uint8_t> v(n);
    Helpers::RandomBytes(v);
    return v;
}

} // namespace

TEST(RsaPad, RoundTripUpTo144Bytes) {
    auto publicKey = ParseRsaPublicKeyPem(TestKey().PublicKeyPem());
    EXPECT_EQ(RsaFingerprint(publicKey), TestKey().Fingerprint());
    // Many rounds: blocks at or above the modulus must be redrawn, or some would not decrypt.
    for (int i = 0; i < 24; ++i) {
        auto data = Random(i % 2 ? 144 : 100);
        auto encrypted = RsaPadEncrypt(data, publicKey);
        ASSERT_EQ(encrypted.size(), 256u);
        EXPECT_LT(BigInteger::FromBigEndian(encrypted), TestKey().Modulus());
        auto decrypted = RsaPadDecrypt(encrypted, TestKey().Modulus(), TestKey().PrivateExponent());
        ASSERT_EQ(decrypted.size(), 192u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), decrypted.begin()));
    }
}

TEST(RsaPad, TooBigAndTampered) {
    auto publicKey = ParseRsaPublicKeyPem(TestKey().PublicKeyPem());
    try {
        RsaPadEncrypt(Random(145), publicKey);
        ADD_FAILURE();
    } catch (const HalyardException& e) {
        EXPECT_STREQ(e.what(), "PQInnerData too big");
    }
    auto encrypted = RsaPadEncrypt(Random(40), publicKey);
    encrypted[255] ^= 1;
    EXPECT_THROW(RsaPadDecrypt(encrypted, TestKey().Modulus(), TestKey().PrivateExponent()),
                 HalyardException);
}

TEST(TmpAesKeyIv, LayoutOfTheThreeDigests) {
    auto serverNonce = HalyardTest::Sequence(16, 0x10);
    auto newNonce = HalyardTest::Sequence(32, 0x80);
    auto sha1 = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        std::vector<uint8_t> out(20);
        SHA1(a.data(), a.size(), out.data());
        return out;
    };
    auto ns = sha1(newNonce, serverNonce), sn = sha1(serverNonce, newNonce), nn = sha1(newNonce, newNonce);
    std::vector<uint8_t> key(ns), iv(sn.begin() + 12, sn.end());
    key.insert(key.end(), sn.begin(), sn.begin() + 12);
    iv.insert(iv.end(), nn.begin(), nn.end());
    iv.insert(iv.end(), newNonce.begin(), newNonce.begin() + 4);
    auto result = ConstructTmpAESKeyIV(serverNonce, newNonce);
    EXPECT_EQ(std::vector<uint8_t>(result.key.begin(), result.key.end()), key);
    EXPECT_EQ(std::vector<uint8_t>(result.iv.begin(), result.iv.end()), iv);
}

TEST(AuthKeyHashes, KeyWithLeadingZeroByteKeepsIts256ByteForm) {
    // A computed key below 2^2040 is stored with its zero byte; id and nonce hash use all 256.
    auto value = BigInteger::FromBigEndian(Random(255));
    auto key = Helpers::To256Bytes(value);
    ASSERT_EQ(key.size(), 256u);
    EXPECT_EQ(key[0], 0);
    auto stripped = value.ToBigEndian();
    std::vector<uint8_t> digest(20);
    SHA1(key.data(), key.size(), digest.data());
    int64_t expectedId;
    std::memcpy(&expectedId, digest.data() + 12, 8);
    EXPECT_EQ(AuthKeyId(key), expectedId);
    EXPECT_NE(AuthKeyId(key), AuthKeyId(stripped));
    auto newNonce = Random(32);
    std::vector<uint8_t> input(newNonce);
    input.push_back(1);
    input.insert(input.end(), digest.begin(), digest.begin() + 8);
    ASSERT_EQ(input.size(), 41u);
    std::vector<uint8_t> hash(20);
    SHA1(input.data(), input.size(), hash.data());
    auto nonceHash = NewNonceHash(newNonce, 1, key);
    EXPECT_TRUE(std::equal(nonceHash.begin(), nonceHash.end(), hash.begin() + 4));
}
