#include "halyard/session/session_block.h"

#include "halyard/util/errors.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

using namespace Halyard;

namespace {

std::vector<uint8_t> Key(size_t size, uint8_t seed = 1) {
    std::vector<uint8_t> key(size);
    for (size_t i = 0; i < size; ++i)
        key[i] = uint8_t(seed + i * 7);
    return key;
}

// Raw AES-CBC decryption without padding removal, independent of the code under test.
std::vector<uint8_t> RawDecrypt(const std::vector<uint8_t>& key, std::span<const uint8_t> iv,
                                std::span<const uint8_t> data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key.data(),
                       iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(data.size() + 16);
    int n = 0, m = 0;
    EVP_DecryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

std::vector<uint8_t> EncodeWithIv(AesCbc& aes, std::string_view json, uint8_t ivFill = 0x5A) {
    std::vector<uint8_t> buffer(SessionBlockLength(json.size()) + 7, 0xEE);
    std::fill(buffer.begin(), buffer.begin() + 16, ivFill);
    size_t n = EncodeSessionBlock(aes, buffer, json);
    buffer.resize(n);
    return buffer;
}

} // namespace

TEST(SessionBlock, LengthFollowsTheJsonLength) {
    struct Case {
        size_t json, block;
    } cases[] = {{0, 64}, {1, 64}, {15, 64}, {16, 80}, {31, 80}, {32, 96}, {33, 96}, {4096, 4160}};
    for (auto c : cases)
        EXPECT_EQ(SessionBlockLength(c.json), c.block) << c.json;
}

TEST(SessionBlock, ThirtyTwoByteJsonGivesIvDigestJsonAndAPaddingBlock) {
    auto key = Key(16);
    AesCbc aes(key);
    std::string json = R"({"ApiId":1,"UserId":2,"DC":3000})";
    ASSERT_EQ(json.size(), 32u);
    auto block = EncodeWithIv(aes, json);
    ASSERT_EQ(block.size(), 96u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], 0x5A);
    auto plain = RawDecrypt(key, std::span(block).first(16), std::span(block).subspan(16));
    ASSERT_EQ(plain.size(), 80u);
    uint8_t digest[32];
    SHA256(reinterpret_cast<const uint8_t*>(json.data()), json.size(), digest);
    EXPECT_EQ(std::memcmp(plain.data(), digest, 32), 0);
    EXPECT_EQ(std::string(plain.begin() + 32, plain.begin() + 64), json);
    for (int i = 64; i < 80; ++i)
        EXPECT_EQ(plain[i], 16) << "a whole block of PKCS#7 padding";
}

TEST(SessionBlock, RoundTripsForEveryKeySize) {
    for (size_t keySize : {16u, 24u, 32u}) {
        AesCbc aes(Key(keySize));
        for (size_t len : {0u, 5u, 16u, 47u, 300u}) {
            std::string json(len, 'j');
            for (size_t i = 0; i < len; ++i)
                json[i] = char('a' + i % 26);
            auto block = EncodeWithIv(aes, json);
            EXPECT_EQ(DecodeSessionBlock(aes, block), json) << keySize << "/" << len;
        }
    }
}

TEST(SessionBlock, KeyOfAnotherSizeIsRefused) {
    for (size_t size : {0u, 15u, 17u, 64u})
        EXPECT_THROW(AesCbc(Key(size)), std::invalid_argument) << size;
}

TEST(SessionBlock, AnotherKeyFailsDecryptionOrIntegrity) {
    AesCbc writer(Key(16, 1));
    std::string json(200, '{');
    auto block = EncodeWithIv(writer, json);
    for (uint8_t seed = 2; seed < 40; ++seed) {
        AesCbc reader(Key(16, seed));
        try {
            DecodeSessionBlock(reader, block);
            FAIL() << "decoded with the wrong key";
        } catch (const HalyardException& e) {
            EXPECT_STREQ(e.what(), "Integrity check failed in session loading");
        } catch (const std::runtime_error&) {
            // bad padding: the usual outcome
        }
    }
}

TEST(SessionBlock, DamagedBlocksAreRefused) {
    AesCbc aes(Key(32));
    auto block = EncodeWithIv(aes, std::string(100, 'q'));
    auto flipped = block;
    flipped[40] ^= 1; // inside the digest/JSON chain
    EXPECT_THROW(DecodeSessionBlock(aes, flipped), HalyardException);
    auto truncated = block;
    truncated.resize(block.size() - 5);
    EXPECT_THROW(DecodeSessionBlock(aes, truncated), std::runtime_error);
    EXPECT_THROW(DecodeSessionBlock(aes, std::span(block).first(10)), std::runtime_error);
}
