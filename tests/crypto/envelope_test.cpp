#include "halyard/crypto/aes.h"
#include "halyard/crypto/envelope.h"
#include "halyard/util/errors.h"
#include "halyard/util/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>

using namespace Halyard;
using namespace Halyard::Encryption;

namespace {

struct EnvelopeFixture : ::testing::Test {
    std::vector<uint8_t> authKey = std::vector<uint8_t>(256);
    int64_t authKeyId = 0x1122334455667788;
    Sha256 sha;

    void SetUp() override { Helpers::RandomBytes(authKey); }

    // salt, session id, msg id, seq no, length, body.
    static std::vector<uint8_t> Plaintext(std::vector<uint8_t> body, int32_t declaredLength) {
        std::vector<uint8_t> p(32);
        int64_t salt = 0x0102030405060708, session = 42, msgId = 0x6000000000000004;
        int32_t seqNo = 7;
        std::memcpy(p.data(), &salt, 8);
        std::memcpy(p.data() + 8, &session, 8);
        std::memcpy(p.data() + 16, &msgId, 8);
        std::memcpy(p.data() + 24, &seqNo, 4);
        std::memcpy(p.data() + 28, &declaredLength, 4);
        p.resize(32 + body.size());
        std::copy(body.begin(), body.end(), p.begin() + 32);
        return p;
    }

    // A packet with exactly the given padding, bypassing the sender's padding rule.
    std::vector<uint8_t> PacketWithPadding(size_t bodyLength, size_t padding, int x,
                                           std::optional<int32_t> declared = std::nullopt) {
        auto plain = Plaintext(std::vector<uint8_t>(bodyLength, 0xAB),
                               declared.value_or(static_cast<int32_t>(bodyLength)));
        plain.resize(plain.size() + padding, 0x5A);
        auto large = MessageKeyLarge(authKey, x, plain, sha);
        auto encrypted = EncryptDecryptMessage(plain, true, x, authKey, large, 8, sha);
        std::vector<uint8_t> packet(24 + encrypted.size());
        std::memcpy(packet.data(), &authKeyId, 8);
        std::memcpy(packet.data() + 8, large.data() + 8, 16);
        std::copy(encrypted.begin(), encrypted.end(), packet.begin() + 24);
        return packet;
    }

    // The copying and the in-place receiver must refuse alike.
    std::string DecryptError(const std::vector<uint8_t>& packet, int x) {
        std::string copying, inPlace;
        try {
            DecryptMessagePacket(packet, authKey, x, sha);
        } catch (const HalyardException& e) {
            copying = e.what();
        }
        auto buffer = packet;
        try {
            DecryptMessagePacketInPlace(buffer, authKey, x, sha);
        } catch (const HalyardException& e) {
            inPlace = e.what();
        }
        EXPECT_EQ(copying, inPlace);
        return copying;
    }
};

} // namespace

TEST(EnvelopePadding, BoundsAndAlignment) {
    struct Case {
        size_t unpadded;
        int align;
    } cases[] = {{48, 0}, {52, 12}, {32, 0}, {33, 15}, {47, 1}};
    for (auto c : cases) {
        std::set<int> seen;
        for (int i = 0; i < 600; ++i) {
            int p = MessagePaddingLength(c.unpadded);
            EXPECT_EQ((c.unpadded + p) % 16, 0u);
            EXPECT_EQ(p % 16, c.align);
            EXPECT_GE(p, 32 + c.align);
            EXPECT_LE(p, 240 + c.align);
            seen.insert(p);
        }
        // R covers 2..15: fourteen distinct lengths show up.
        EXPECT_EQ(seen.size(), 14u) << c.unpadded;
    }
}

TEST_F(EnvelopeFixture, RoundTripInBothDirections) {
    for (int x : {ClientToServer, ServerToClient}) {
        for (size_t bodyLength : {0u, 4u, 16u, 20u, 1000u}) {
            std::vector<uint8_t> body(bodyLength);
            Helpers::RandomBytes(body);
            auto packet = EncryptMessagePacket(Plaintext(body, static_cast<int32_t>(bodyLength)), authKeyId,
                                               authKey, x, sha);
            EXPECT_EQ((packet.size() - 24) % 16, 0u);
            int64_t id;
            std::memcpy(&id, packet.data(), 8);
            EXPECT_EQ(id, authKeyId);
            auto message = DecryptMessagePacket(packet, authKey, x, sha);
            EXPECT_EQ(message.salt, 0x0102030405060708);
            EXPECT_EQ(message.sessionId, 42);
            EXPECT_EQ(message.msgId, 0x6000000000000004);
            EXPECT_EQ(message.seqNo, 7);
            EXPECT_EQ(std::vector<uint8_t>(message.Body().begin(), message.Body().end()), body);
            // The other direction's keys do not open it.
            EXPECT_EQ(DecryptError(packet, 8 - x), "Mismatch between MsgKey & decrypted SHA256");
        }
    }
}

// A sender serializing into its frame seals the packet behind whatever precedes it; the receiver
// that owns its buffer opens it in place.
TEST_F(EnvelopeFixture, SealedInTheFrameAndOpenedInPlace) {
    for (int x : {ClientToServer, ServerToClient}) {
        for (size_t bodyLength : {0u, 4u, 20u, 70000u}) {
            std::vector<uint8_t> body(bodyLength);
            Helpers::RandomBytes(body);
            auto plain = Plaintext(body, static_cast<int32_t>(bodyLength));
            std::vector<uint8_t> frame(4 + 24 + plain.size());
            const uint8_t prefix[] = {0xF1, 0xF2, 0xF3, 0xF4};
            std::copy(std::begin(prefix), std::end(prefix), frame.begin());
            std::copy(plain.begin(), plain.end(), frame.begin() + 28);
            SealMessagePacket(frame, 4, authKeyId, authKey, x, sha);
            EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 4),
                      (std::vector<uint8_t>{0xF1, 0xF2, 0xF3, 0xF4}));
            std::vector<uint8_t> packet(frame.begin() + 4, frame.end());
            EXPECT_EQ((packet.size() - 24) % 16, 0u);
            size_t padding = packet.size() - 24 - plain.size();
            EXPECT_GE(padding, 12u);
            EXPECT_LE(padding, 1024u);
            auto copied = DecryptMessagePacket(packet, authKey, x, sha);
            EXPECT_EQ(std::vector<uint8_t>(copied.Body().begin(), copied.Body().end()), body);

            auto opened = DecryptMessagePacketInPlace(packet, authKey, x, sha);
            EXPECT_EQ(opened.salt, 0x0102030405060708);
            EXPECT_EQ(opened.sessionId, 42);
            EXPECT_EQ(opened.msgId, 0x6000000000000004);
            EXPECT_EQ(opened.seqNo, 7);
            EXPECT_EQ(opened.plaintext.data(), packet.data() + 24);
            EXPECT_TRUE(std::equal(opened.plaintext.begin(), opened.plaintext.end(), copied.plaintext.begin(),
                                   copied.plaintext.end()));
            EXPECT_EQ(std::vector<uint8_t>(opened.Body().begin(), opened.Body().end()), body);
        }
    }
}

TEST_F(EnvelopeFixture, SealNeedsRoomForTheHeader) {
    std::vector<uint8_t> frame(20);
    EXPECT_THROW(SealMessagePacket(frame, 0, authKeyId, authKey, 0, sha), std::invalid_argument);
    EXPECT_THROW(SealMessagePacket(frame, 30, authKeyId, authKey, 0, sha), std::invalid_argument);
}

TEST_F(EnvelopeFixture, AnyFlippedBitFailsTheMessageKeyCheck) {
    auto packet =
        EncryptMessagePacket(Plaintext(std::vector<uint8_t>(16, 1), 16), authKeyId, authKey, 8, sha);
    for (size_t offset = 8; offset < packet.size(); ++offset) {
        for (int bit : {0, 7}) {
            auto flipped = packet;
            flipped[offset] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_EQ(DecryptError(flipped, 8), "Mismatch between MsgKey & decrypted SHA256") << offset;
        }
    }
}

TEST_F(EnvelopeFixture, TrailingBytesBeyondWholeBlocksAreIgnored) {
    auto packet = PacketWithPadding(52, 12, 8); // 96 encrypted bytes
    packet.insert(packet.end(), {1, 2, 3, 4});  // 100
    auto message = DecryptMessagePacket(packet, authKey, 8, sha);
    EXPECT_EQ(message.plaintext.size(), 96u);
    EXPECT_EQ(message.bodyLength, 52u);
}

TEST_F(EnvelopeFixture, PaddingBounds) {
    struct Case {
        size_t body, padding;
        bool accepted;
    } cases[] = {{8, 8, false}, {4, 12, true}, {0, 1024, true}, {0, 1040, false}, {16, 32, true}};
    for (auto c : cases) {
        auto packet = PacketWithPadding(c.body, c.padding, 8);
        std::string error = DecryptError(packet, 8);
        if (c.accepted)
            EXPECT_EQ(error, "") << c.padding;
        else
            EXPECT_EQ(error, "Invalid message padding length: " +
                                 std::to_string(32 + c.body + c.padding - 32) + "-" + std::to_string(c.body))
                << c.padding;
    }
}

TEST_F(EnvelopeFixture, InvalidDeclaredLengths) {
    EXPECT_EQ(DecryptError(PacketWithPadding(16, 16, 8, -4), 8), "Invalid message_data_length: -4");
    EXPECT_EQ(DecryptError(PacketWithPadding(16, 16, 8, 6), 8), "Invalid message_data_length: 6");
    // Declared longer than what was decrypted: the padding turns negative.
    EXPECT_EQ(DecryptError(PacketWithPadding(16, 16, 8, 64), 8), "Invalid message padding length: 32-64");
}

TEST_F(EnvelopeFixture, TooSmallDecryptedBlock) {
    std::vector<uint8_t> plain(32, 0);
    auto large = MessageKeyLarge(authKey, 8, plain, sha);
    auto encrypted = EncryptDecryptMessage(plain, true, 8, authKey, large, 8, sha);
    std::vector<uint8_t> packet(24);
    std::memcpy(packet.data() + 8, large.data() + 8, 16);
    packet.insert(packet.end(), encrypted.begin(), encrypted.end());
    EXPECT_EQ(DecryptError(packet, 8), "Decrypted packet too small: 32");
}

TEST_F(EnvelopeFixture, KeyDerivationUsesTheDirectionOffsets) {
    // Changing auth key bytes the client-to-server direction never reads leaves its result alone.
    std::vector<uint8_t> data(64, 3), msgKey(16, 9);
    auto before = EncryptDecryptMessage(data, true, 0, authKey, msgKey, 0, sha);
    auto changed = authKey;
    changed[36] ^= 1;  // outside 0..35 and 40..75
    changed[200] ^= 1; // outside both
    EXPECT_EQ(EncryptDecryptMessage(data, true, 0, changed, msgKey, 0, sha), before);
    changed[43] ^= 1; // inside 40+x..75+x for x = 0 and x = 8
    EXPECT_NE(EncryptDecryptMessage(data, true, 0, changed, msgKey, 0, sha), before);
    auto other = authKey;
    other[2] ^= 1; // read by x = 0 only
    EXPECT_NE(EncryptDecryptMessage(data, true, 0, other, msgKey, 0, sha), before);
    EXPECT_EQ(EncryptDecryptMessage(data, true, 8, other, msgKey, 0, sha),
              EncryptDecryptMessage(data, true, 8, authKey, msgKey, 0, sha));
}
