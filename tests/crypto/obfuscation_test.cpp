#include "halyard/crypto/aes.h"
#include "halyard/crypto/hash.h"
#include "halyard/crypto/obfuscation.h"
#include "halyard/util/errors.h"
#include "halyard/util/random.h"

#include "tests/crypto/test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Halyard;
using namespace Halyard::Encryption;
using HalyardTest::Hex;

namespace {

// Key stream straight from the definition: ECB of successive big-endian counter values.
std::vector<uint8_t> ReferenceKeyStream(std::vector<uint8_t> key, std::vector<uint8_t> counter,
                                        size_t length) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> stream;
    while (stream.size() < length) {
        uint8_t block[16];
        int n = 0;
        EVP_EncryptUpdate(ctx, block, &n, counter.data(), 16);
        stream.insert(stream.end(), block, block + 16);
        for (int i = 15; i >= 0 && ++counter[i] == 0; --i) {
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    stream.resize(length);
    return stream;
}

std::vector<uint8_t> Random(size_t n) {
    std::vector<uint8_t> v(n);
    Helpers::RandomBytes(v);
    return v;
}

} // namespace

TEST(AesCtr, SplitCallsContinueTheKeyStream) {
    auto key = Random(32), counter = Random(16);
    auto expected = ReferenceKeyStream(key, counter, 200);
    std::vector<std::vector<size_t>> splits = {{200}, {4, 60, 136}, {1, 15, 16, 17, 151}, {64, 0, 136}};
    for (const auto& split : splits) {
        AesCtr ctr(key, counter);
        std::vector<uint8_t> buffer(200, 0);
        size_t offset = 0;
        for (size_t part : split) {
            ctr.EncryptDecrypt(buffer.data() + offset, static_cast<int64_t>(part));
            offset += part;
        }
        EXPECT_EQ(buffer, expected);
    }
}

TEST(AesCtr, CounterCarriesAcrossBytes) {
    auto key = Random(32);
    std::vector<std::string> counters = {
        "000102030405060708090a0b0c0dffff", "00000000000000000000ffffffffffff",
        "0000000000000000ffffffffffffffff", "ffffffffffffffffffffffffffffffff"};
    for (const auto& c : counters) {
        AesCtr ctr(key, Hex(c));
        std::vector<uint8_t> buffer(64, 0);
        ctr.EncryptDecrypt(buffer);
        EXPECT_EQ(buffer, ReferenceKeyStream(key, Hex(c), 64)) << c;
    }
    // The carried counter itself: block 1 of ..ffff is the ECB of ..0e0000.
    auto stream = ReferenceKeyStream(key, Hex("000102030405060708090a0b0c0dffff"), 32);
    auto second = ReferenceKeyStream(key, Hex("000102030405060708090a0b0c0e0000"), 16);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), stream.begin() + 16));
}

// A stretch cut out of the stream and applied later, out of order, in another buffer, gives the
// same bytes as the stream run straight through; the cipher goes on after the stretch. Counters
// near the carries and positions inside a block.
TEST(AesCtr, SkippedStretchesApplyAnywhere) {
    struct Case {
        const char* counter;
        size_t before, stretch, after;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", 0, 64, 16},   {"000102030405060708090a0b0c0d0e0f", 5, 100, 27},
        {"000102030405060708090a0b0c0dfffe", 31, 70, 40},  {"0000000000000000ffffffffffffffff", 17, 4096, 3},
        {"ffffffffffffffffffffffffffffffff", 8, 1000, 9},  {"00000000000000000000000000000000", 4, 0, 12},
        {"0102030405060708090a0b0c0d0e0fff", 4097, 15, 1},
    };
    auto key = Random(32);
    for (const auto& c : cases) {
        size_t total = c.before + c.stretch + c.after;
        auto expected = ReferenceKeyStream(key, Hex(c.counter), total);
        AesCtr ctr(key, Hex(c.counter));
        std::vector<uint8_t> stream(total, 0);
        ctr.EncryptDecrypt(stream.data(), static_cast<int64_t>(c.before));
        CtrStretch stretch = ctr.Skip(c.stretch);
        EXPECT_EQ(ctr.Position(), c.before + c.stretch) << c.counter;
        ctr.EncryptDecrypt(stream.data() + c.before + c.stretch, static_cast<int64_t>(c.after));
        EXPECT_EQ(ctr.Position(), total);
        // Out of place first, then in place over the same bytes: both give the key stream.
        std::vector<uint8_t> zeros(c.stretch, 0), out(c.stretch, 0xaa);
        stretch.Apply(zeros, out);
        CtrStretch copy = stretch;
        copy.Apply(std::span(stream).subspan(c.before, c.stretch));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + ptrdiff_t(c.before)))
            << c.counter << " at " << c.before;
        EXPECT_EQ(stream, expected) << c.counter << " at " << c.before;
    }
}

TEST(AesCtr, StretchRefusesBuffersOfAnotherLengthAndSkipEndsWithDispose) {
    auto key = Random(32), counter = Random(16);
    AesCtr ctr(key, counter);
    CtrStretch stretch = ctr.Skip(32);
    std::vector<uint8_t> short_(31), exact(32);
    EXPECT_THROW(stretch.Apply(short_), std::invalid_argument);
    EXPECT_THROW(stretch.Apply(exact, short_), std::invalid_argument);
    ctr.Dispose();
    EXPECT_THROW(ctr.Skip(16), ObjectDisposedError);
    // The stretch holds its own key: it outlives the cipher it came from.
    stretch.Apply(exact);
    EXPECT_EQ(exact, ReferenceKeyStream(key, counter, 32));
}

TEST(AesCtr, EncryptionIsDecryptionAndDisposeEndsUse) {
    auto key = Random(32), counter = Random(16), data = Random(100);
    AesCtr a(key, counter), b(key, counter);
    auto buffer = data;
    a.EncryptDecrypt(buffer);
    EXPECT_NE(buffer, data);
    b.EncryptDecrypt(buffer);
    EXPECT_EQ(buffer, data);
    a.EncryptDecrypt(buffer.data(), 0);
    a.EncryptDecrypt(buffer.data(), -5);
    EXPECT_EQ(buffer, data);
    a.Dispose();
    EXPECT_THROW(a.EncryptDecrypt(buffer), ObjectDisposedError);
    EXPECT_THROW(AesCtr(Random(16), counter), std::invalid_argument);
}

TEST(ObfuscationHeader, ForbiddenStarts) {
    struct Case {
        const char* first8;
        bool forbidden;
    } cases[] = {
        {"ef00000000000001", true},  {"504f535400000001", true},  {"4845414401020304", true},
        {"4745542001020304", true},  {"4f50544901020304", true},  {"1603010201020304", true},
        {"dddddddd01020304", true},  {"eeeeeeee01020304", true},  {"0102030400000000", true},
        {"0102030400000001", false}, {"504f535300000001", false}, {"ee00000001000000", false},
    };
    for (auto c : cases)
        EXPECT_EQ(IsForbiddenHeaderStart(Hex(c.first8)), c.forbidden) << c.first8;
}

TEST(ObfuscationHeader, TagAndDcDecryptWithTheSentKeyMaterial) {
    for (int i = 0; i < 50; ++i) {
        auto obf = InitObfuscation(std::nullopt, IntermediateProtocol, 2);
        auto& h = obf.header;
        EXPECT_FALSE(IsForbiddenHeaderStart(std::span(h).first(8)));
        AesCtr ctr{std::span(h).subspan(8, 32), std::span(h).subspan(40, 16)};
        auto copy = h;
        ctr.EncryptDecrypt(copy);
        EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 56, copy.begin() + 62), Hex("eeeeeeee0200"));
    }
}

TEST(ObfuscationHeader, NegativeDcNumberKeepsItsSign) {
    auto obf = InitObfuscation(std::nullopt, PaddedIntermediateProtocol, -10004);
    auto accepted = AcceptObfuscation(obf.header, std::nullopt);
    EXPECT_EQ(accepted.dc, -10004);
    EXPECT_EQ(accepted.protocol, PaddedIntermediateProtocol);
    AesCtr ctr{std::span(obf.header).subspan(8, 32), std::span(obf.header).subspan(40, 16)};
    auto copy = obf.header;
    ctr.EncryptDecrypt(copy);
    EXPECT_EQ(copy[60], 0xec);
    EXPECT_EQ(copy[61], 0xd8);
}

TEST(ObfuscationHeader, ClientAndServerSidesPairUp) {
    auto proxyKey = Random(16);
    for (bool withProxy : {false, true}) {
        std::optional<std::span<const uint8_t>> key;
        if (withProxy)
            key = proxyKey;
        auto client = InitObfuscation(key, IntermediateProtocol, 4);
        auto server = AcceptObfuscation(client.header, key);
        EXPECT_EQ(server.dc, 4);
        auto up = Random(333), down = Random(77);
        auto wire = up;
        client.sendCtr->EncryptDecrypt(wire);
        server.recvCtr->EncryptDecrypt(wire);
        EXPECT_EQ(wire, up);
        wire = down;
        server.sendCtr->EncryptDecrypt(wire);
        client.recvCtr->EncryptDecrypt(wire);
        EXPECT_EQ(wire, down);
    }
}

TEST(ObfuscationHeader, ProxyKeyChangesBothKeysButNotTheCounters) {
    auto proxyKey = Random(16);
    auto client = InitObfuscation(proxyKey, IntermediateProtocol, 2);
    // Without the key the tag does not decrypt; a different key neither.
    EXPECT_THROW(AcceptObfuscation(client.header, std::nullopt), HalyardException);
    EXPECT_THROW(AcceptObfuscation(client.header, std::span<const uint8_t>(Random(16))), HalyardException);
    // The send direction: key = SHA-256(bytes 8-39 ‖ proxy key), counter = bytes 40-55 unchanged.
    auto& h = client.header;
    auto k = Sha256::Hash({std::span(h).subspan(8, 32), proxyKey});
    AesCtr ctr(k, std::span(h).subspan(40, 16));
    auto copy = h;
    ctr.EncryptDecrypt(copy);
    EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 56, copy.begin() + 62), Hex("eeeeeeee0200"));
    // The receive direction: bytes 8-55 reversed, key = first 32 (hashed), counter = last 16.
    std::vector<uint8_t> reversed(h.rbegin() + 8, h.rbegin() + 56);
    auto kr = Sha256::Hash({std::span(reversed).first(32), proxyKey});
    AesCtr expectedRecv(kr, std::span(reversed).subspan(32, 16));
    std::vector<uint8_t> a(40, 0), b(40, 0);
    expectedRecv.EncryptDecrypt(a);
    client.recvCtr->EncryptDecrypt(b);
    EXPECT_EQ(a, b);
}

TEST(ObfuscationHeader, RejectsUnknownTags) {
    auto client = InitObfuscation(std::nullopt, 0xAB, 2);
    try {
        AcceptObfuscation(client.header, std::nullopt);
        ADD_FAILURE();
    } catch (const HalyardException& e) {
        EXPECT_STREQ(e.what(), "Invalid obfuscation header");
    }
}
