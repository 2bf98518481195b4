#include "halyard/tl/secret_chat.h"

#include "halyard/tl/schema/types.h"
#include "halyard/tl/serialization.h"

#include <gtest/gtest.h>

using TL::SecretChat;

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words) {
    TL::Writer writer;
    for (uint32_t w : words)
        writer.WriteUInt32(w);
    return std::vector<uint8_t>(writer.Data().begin(), writer.Data().end());
}

} // namespace

TEST(SecretChat, NewRecordWireForm) {
    SecretChat chat;
    TL::Writer writer;
    chat.WriteTL(writer);
    // number, flags, inputEncryptedChat{0, 0}, two empty byte strings, time 0, ttl, fingerprint,
    // 46, -2, 0, exchange id.
    auto expected = Bytes({0xfefefefe, 0, 0xf141b5e1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 46, 0xfffffffe, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(writer.Data().begin(), writer.Data().end()), expected);
}

TEST(SecretChat, AbsentPeerIsNull) {
    SecretChat chat;
    chat.peer = nullptr;
    TL::Writer writer;
    chat.WriteTL(writer);
    TL::Reader reader(writer.Data());
    EXPECT_EQ(reader.ReadUInt32(), 0xfefefefe);
    reader.ReadUInt32();
    EXPECT_EQ(reader.ReadUInt32(), TL::NullCtor);
}

TEST(SecretChat, ReadsWhatItWrites) {
    SecretChat chat;
    chat.flags = 5;
    chat.peer->chat_id = 77;
    chat.peer->access_hash = -123456789012345;
    chat.authKey.assign(256, 0xab);
    chat.salt = {1, 2, 3};
    chat.key_created = TL::FromUnixSeconds(1766206800);
    chat.key_useCount = 30;
    chat.participant_id = 0x0102030405060708;
    chat.remoteLayer = 143;
    chat.in_seq_no = 9;
    chat.out_seq_no = 10;
    chat.exchange_id = -1;
    TL::Writer writer;
    chat.WriteTL(writer);
    TL::Reader reader(writer.Data());
    ASSERT_EQ(reader.ReadUInt32(), SecretChat::CONSTRUCTOR);
    auto back = std::dynamic_pointer_cast<SecretChat>(SecretChat::ReadTL(reader));
    ASSERT_TRUE(back);
    EXPECT_TRUE(reader.AtEnd());
    TL::Writer again;
    back->WriteTL(again);
    EXPECT_TRUE(
        std::equal(writer.Data().begin(), writer.Data().end(), again.Data().begin(), again.Data().end()));
    EXPECT_EQ(back->peer->chat_id, 77);
    EXPECT_EQ(back->authKey, chat.authKey);
    EXPECT_EQ(back->key_created, chat.key_created);
}
