// Wire forms of the objects and requests whose bytes other systems depend on.
#include "halyard/tl/layer.h"
#include "halyard/tl/schema/extensions.h"
#include "halyard/tl/serialization.h"
#include "tests/support/run_async.h"
#include "tests/tl/tl_test_support.h"

#include <gtest/gtest.h>

using namespace TL;
using TLTest::Concat;
using TLTest::Words;

namespace {

std::vector<uint8_t> Str(std::string_view s) {
    Writer w;
    Serialization::WriteTLString(w, s);
    return w.Take();
}

TEST(WireExamples, InputMediaUploadedDocumentForceFile) {
    auto file = std::make_shared<InputFile>();
    file->id = 7;
    file->parts = 2;
    file->name = "a.ipa";
    file->md5_checksum = "";
    InputMediaUploadedDocument media;
    media.flags = 0x10;
    media.file = file;
    media.mime_type = "application/octet-stream";
    media.thumb = file; // held but not written: bit 2 is clear
    media.ttl_seconds = 99;
    auto fileBytes = TLTest::Bytes(*file);
    auto expected = Concat(
        {Words({0x037c9330, 0x10}), fileBytes, Str("application/octet-stream"), Words({0x1cb5c415, 0})});
    EXPECT_EQ(TLTest::Bytes(media), expected);
    EXPECT_EQ(InputMediaUploadedDocument::CONSTRUCTOR, 0x037c9330u);
}

TEST(WireExamples, NullFieldsUseTheTypesEmptyConstructor) {
    InputMediaDocument media;
    media.flags = 0x8; // video_cover present but null
    EXPECT_EQ(TLTest::Bytes(media), Words({0xa8763ab5, 0x8, 0x72f0eaae, 0x1cd7bf0d}));
    InputSingleMedia single;
    single.random_id = 1;
    EXPECT_EQ(TLTest::Bytes(single), Concat({Words({0x1cc6e91f, 0, 0x9664f57f, 1, 0}), Str("")}));
}

TEST(WireExamples, InputPhotoEmptyReadsAsNullAndWritesBack) {
    auto wire = Words({0xb3ba0635, 0, 0x1cd7bf0d});
    Reader r(wire);
    auto media = Serialization::ReadTLObject<InputMediaPhoto>(r);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->id, nullptr);
    EXPECT_EQ(TLTest::Bytes(*media), wire);
}

TEST(WireExamples, UserWithZeroFlags2KeepsTheWord) {
    User user;
    user.flags = 0x2;
    user.id = 42;
    user.first_name = "Ann";
    EXPECT_EQ(TLTest::Bytes(user), Concat({Words({0x020b1422, 0x2, 0x0, 42, 0}), Str("Ann")}));
}

TEST(WireExamples, SendMultiMediaFlags) {
    TLTest::RecordingInvoker client;
    auto peer = std::make_shared<InputPeerChannel>();
    peer->channel_id = 5;
    peer->access_hash = 6;
    std::vector<std::shared_ptr<InputSingleMedia>> items;
    auto peerBytes = TLTest::Bytes(*peer);
    auto vectorBytes = Words({0x1cb5c415, 0});

    HalyardTest::RunAsync(SchemaExtensions::Messages_SendMultiMedia(client, peer, items));
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(TLTest::Bytes(*client.sent[0]), Concat({Words({0x1bf89d74, 0}), peerBytes, vectorBytes}));

    HalyardTest::RunAsync(SchemaExtensions::Messages_SendMultiMedia(
        client, peer, items, nullptr, std::nullopt, nullptr, nullptr, int64_t{5}, std::nullopt, true));
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_EQ(TLTest::Bytes(*client.sent[1]),
              Concat({Words({0x1bf89d74, 0x40020}), peerBytes, vectorBytes, Words({5, 0})}));
    EXPECT_FALSE(client.bare[1]);
    EXPECT_EQ(client.sent[1]->ResultType().Class, &UpdatesBase::Info);
}

TEST(WireExamples, SendMultiMediaEveryOptionSetsItsBit) {
    TLTest::RecordingInvoker client;
    auto shortcut = std::make_shared<InputQuickReplyShortcutId>();
    shortcut->shortcut_id = 3;
    HalyardTest::RunAsync(SchemaExtensions::Messages_SendMultiMedia(
        client, nullptr, {}, std::make_shared<InputReplyToMessage>(), FromUnixSeconds(100),
        std::make_shared<InputPeerSelf>(), shortcut, int64_t{1}, int64_t{2}, true, true, true, true, true,
        true, true));
    auto request = std::dynamic_pointer_cast<Methods::Messages_SendMultiMedia>(client.sent.at(0));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->flags, 0x1u | 0x400 | 0x2000 | 0x20000 | 0x40000 | 0x200000 | 0x20 | 0x40 | 0x80 |
                                  0x4000 | 0x8000 | 0x10000 | 0x80000);
    EXPECT_EQ(request->schedule_date, FromUnixSeconds(100));
    EXPECT_EQ(request->allow_paid_stars, 2);
}

TEST(WireExamples, InvokeWithLayerInitConnectionGetConfig) {
    auto init = std::make_shared<Methods::InitConnection<std::shared_ptr<Config>>>();
    init->flags = 2;
    init->api_id = 12345;
    init->device_model = "dev";
    init->system_version = "sys";
    init->app_version = "1.0";
    init->system_lang_code = "en";
    init->lang_pack = "";
    init->lang_code = "en";
    auto params = std::make_shared<JsonObject>();
    init->params = params;
    init->query = std::make_shared<Methods::Help_GetConfig>();
    TLTest::RecordingInvoker client;
    auto pending = SchemaExtensions::InvokeWithLayer(client, Layer::CurrentLayer, init);
    HalyardTest::RunAsync(std::move(pending)); // answered with null: a null Config
    ASSERT_EQ(client.sent.size(), 1u);
    auto expected =
        Concat({Words({0xda9b0d0d, 203, 0xc1cd5ea9, 2, 12345}), Str("dev"), Str("sys"), Str("1.0"), Str("en"),
                Str(""), Str("en"), Words({0x99c1d49d, 0x1cb5c415, 0, 0xc4f9186b})});
    EXPECT_EQ(TLTest::Bytes(*client.sent[0]), expected);
    EXPECT_EQ(client.sent[0]->ResultType().Class, &Config::Info);
}

TEST(WireExamples, ImportBotAuthorizationWritesFlagsUnchanged) {
    TLTest::RecordingInvoker client;
    HalyardTest::RunAsync(SchemaExtensions::Auth_ImportBotAuthorization(client, 0, 1234, "hash", "1:tok"));
    EXPECT_EQ(TLTest::Bytes(*client.sent.at(0)),
              Concat({Words({0x67a3ff2c, 0, 1234}), Str("hash"), Str("1:tok")}));
    HalyardTest::RunAsync(SchemaExtensions::Auth_ImportBotAuthorization(client, 7, 1, "", ""));
    EXPECT_EQ(TLTest::Bytes(*client.sent.at(1)), Concat({Words({0x67a3ff2c, 7, 1}), Str(""), Str("")}));
}

TEST(WireExamples, UsersGetUsersAnswerType) {
    TLTest::RecordingInvoker client;
    auto user = std::make_shared<User>();
    user->id = 9;
    client.answer = ValueList{Value{ObjectPtr(user)}};
    auto users =
        HalyardTest::RunAsync(SchemaExtensions::Users_GetUsers(client, {std::make_shared<InputUserSelf>()}));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0], user);
    EXPECT_EQ(TLTest::Bytes(*client.sent[0]), Words({0x0d91a548, 0x1cb5c415, 1, 0xf7c1b13f}));
}

} // namespace

#include "halyard/tl/mtproto_extensions.h"

namespace {

TEST(WireExamples, SetClientDHParamsGoesBare) {
    TLTest::RecordingInvoker client;
    Int128 nonce, serverNonce;
    for (int i = 0; i < 16; ++i) {
        nonce[i] = static_cast<uint8_t>(i);
        serverNonce[i] = static_cast<uint8_t>(0xF0 + i);
    }
    auto ok = std::make_shared<DhGenOk>();
    client.answer = ObjectPtr(ok);
    auto answer =
        HalyardTest::RunAsync(MTProtoExtensions::SetClientDHParams(client, nonce, serverNonce, {1, 2, 3}));
    EXPECT_EQ(answer, ok);
    ASSERT_EQ(client.bare.size(), 1u);
    EXPECT_TRUE(client.bare[0]);
    auto bytes = TLTest::Bytes(*client.sent[0]);
    ASSERT_EQ(bytes.size(), 4u + 16 + 16 + 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), Words({0xf5045f1f}));
    EXPECT_TRUE(std::equal(nonce.Bytes.begin(), nonce.Bytes.end(), bytes.begin() + 4));
    EXPECT_TRUE(std::equal(serverNonce.Bytes.begin(), serverNonce.Bytes.end(), bytes.begin() + 20));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 36, bytes.end()), (std::vector<uint8_t>{3, 1, 2, 3}));
}

} // namespace
