// Hand-written members of the schema classes: display texts, main user names, conversions to
// input objects, JSON values; and the local secret-chat record.
#include "halyard/tl/schema/all.h"
#include "halyard/tl/secret_chat.h"
#include "halyard/tl/serialization.h"
#include "tests/tl/tl_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace TL;

namespace {

std::shared_ptr<Username> Name(const std::string& text, bool active) {
    auto u = std::make_shared<Username>();
    u->username = text;
    u->flags = active ? 0x2 : 0;
    return u;
}

TEST(DisplayTexts, Users) {
    User u;
    u.first_name = "Ann";
    EXPECT_EQ(u.ToString(), "Ann");
    u.last_name = "Lee";
    EXPECT_EQ(u.ToString(), "Ann Lee");
    u.usernames = {Name("inactive", false)};
    EXPECT_EQ(u.ToString(), "Ann Lee");
    EXPECT_EQ(u.MainUsername(), std::nullopt);
    u.usernames.push_back(Name("second", true));
    EXPECT_EQ(u.ToString(), "@second");
    u.username = "main";
    EXPECT_EQ(u.MainUsername(), "main");
    EXPECT_EQ(u.ToString(), "@main");
}

TEST(DisplayTexts, PeersAndChats) {
    PeerUser pu;
    pu.user_id = 5;
    PeerChat pc;
    pc.chat_id = 6;
    PeerChannel pch;
    pch.channel_id = 7;
    EXPECT_EQ(pu.ToString(), "user 5");
    EXPECT_EQ(pc.ToString(), "chat 6");
    EXPECT_EQ(pch.ToString(), "channel 7");

    ChatEmpty empty;
    empty.id = 3;
    EXPECT_EQ(empty.ToString(), "ChatEmpty 3");
    Chat chat;
    chat.title = "Team";
    EXPECT_EQ(chat.ToString(), "Chat \"Team\"");
    chat.flags = 0x20;
    EXPECT_EQ(chat.ToString(), "Chat \"Team\" [deactivated]");
    ChatForbidden forbidden;
    forbidden.id = 4;
    forbidden.title = "X";
    EXPECT_EQ(forbidden.ToString(), "ChatForbidden 4 \"X\"");
    Channel channel;
    channel.title = "News";
    EXPECT_EQ(channel.ToString(), "Group \"News\"");
    channel.flags = 0x20;
    EXPECT_EQ(channel.ToString(), "Channel \"News\"");
    channel.usernames = {Name("news", true)};
    EXPECT_EQ(channel.ToString(), "Channel @news");
    ChannelForbidden cf;
    cf.id = 9;
    cf.title = "Old";
    EXPECT_EQ(cf.ToString(), "ChannelForbidden 9 \"Old\"");
}

TEST(DisplayTexts, Messages) {
    EXPECT_EQ(MessageEmpty().ToString(), "(no message)");
    Message m;
    auto from = std::make_shared<PeerUser>();
    from->user_id = 11;
    auto chat = std::make_shared<PeerChannel>();
    chat->channel_id = 22;
    m.peer_id = chat;
    m.message = "hi";
    EXPECT_EQ(m.ToString(), "22> hi ");
    m.from_id = from;
    m.media = std::make_shared<MessageMediaUnsupported>();
    EXPECT_EQ(m.ToString(), "11> hi MessageMediaUnsupported");
    MessageService s;
    s.peer_id = chat;
    s.action = std::make_shared<MessageActionChatCreate>();
    EXPECT_EQ(s.ToString(), "22 [ChatCreate]");
}

TEST(DisplayTexts, Documents) {
    Document d;
    d.mime_type = "image/png";
    d.size = 1234567;
    EXPECT_EQ(d.ToString(), "Document image/png 1,234,567 bytes");
    auto name = std::make_shared<DocumentAttributeFilename>();
    name->file_name = "icon.png";
    d.attributes = {std::make_shared<DocumentAttributeImageSize>(), name};
    d.size = 999;
    EXPECT_EQ(d.ToString(), "icon.png 999 bytes");
}

TEST(DisplayTexts, TypingActions) {
    struct Case {
        std::shared_ptr<IObject> action;
        const char* text;
    };
    const std::vector<Case> cases = {
        {std::make_shared<SendMessageUploadVideoAction>(), "uploading video"},
        {std::make_shared<SendMessageChooseStickerAction>(), "choosing sticker"},
        {std::make_shared<SendMessageRecordAudioAction>(), "recording audio"},
        {std::make_shared<SendMessageTypingAction>(), "typing"},
        {std::make_shared<SendMessageCancelAction>(), "stopping"},
        {std::make_shared<SendMessageGeoLocationAction>(), "selecting a location"},
        {std::make_shared<SendMessageGamePlayAction>(), "playing a game"},
        {std::make_shared<SpeakingInGroupCallAction>(), "speaking in group call"},
        {std::make_shared<SendMessageHistoryImportAction>(), "importing history"},
        {std::make_shared<SendMessageEmojiInteraction>(), "clicking on emoji"},
        {std::make_shared<SendMessageEmojiInteractionSeen>(), "watching emoji reaction"},
        {std::make_shared<Layer23::SendMessageUploadPhotoAction>(), "uploading photo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.action->ToString(), c.text) << c.action->TypeName();
}

TEST(Conversions, PhotoDocumentGeoGame) {
    auto photo = std::make_shared<Photo>();
    photo->id = 1;
    photo->access_hash = 2;
    photo->file_reference = {9, 9};
    auto ip = photo->ToInputPhoto();
    EXPECT_EQ(ip->id, 1);
    EXPECT_EQ(ip->access_hash, 2);
    EXPECT_EQ(ip->file_reference, (Bytes{9, 9}));

    MessageMediaPhoto mp;
    mp.flags = 0x1;
    mp.photo = photo;
    auto media = std::dynamic_pointer_cast<InputMediaPhoto>(mp.ToInputMedia());
    ASSERT_TRUE(media);
    EXPECT_EQ(media->flags, 0u);
    EXPECT_EQ(media->id->id, 1);
    mp.photo = std::make_shared<PhotoEmpty>();
    EXPECT_EQ(std::dynamic_pointer_cast<InputMediaPhoto>(mp.ToInputMedia())->id, nullptr);

    auto doc = std::make_shared<Document>();
    doc->id = 3;
    doc->access_hash = 4;
    MessageMediaDocument md;
    md.document = doc;
    auto dm = std::dynamic_pointer_cast<InputMediaDocument>(md.ToInputMedia());
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->id->access_hash, 4);

    auto geo = std::make_shared<GeoPoint>();
    geo->flags = 1;
    geo->lat = 1.5;
    geo->long_ = 2.5;
    geo->accuracy_radius = 30;
    MessageMediaVenue venue;
    venue.geo = geo;
    venue.title = std::string(8, 'T');
    auto vm = std::dynamic_pointer_cast<InputMediaVenue>(venue.ToInputMedia());
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->geo_point->long_, 2.5);
    EXPECT_EQ(vm->geo_point->accuracy_radius, 30);
    EXPECT_EQ(vm->geo_point->flags, 1u);
    EXPECT_EQ(vm->title, "TTTTTTTT");

    MessageMediaGeoLive live;
    live.flags = 0x1; // heading, no proximity
    live.geo = geo;
    live.heading = 90;
    live.period = 60;
    auto lm = std::dynamic_pointer_cast<InputMediaGeoLive>(live.ToInputMedia());
    ASSERT_TRUE(lm);
    EXPECT_EQ(lm->flags, 0x2u | 0x4u);
    Writer w;
    lm->WriteTL(w); // heading and period written, proximity not
    EXPECT_EQ(w.Position(), 4u + 4 + (4 + 4 + 8 + 8 + 4) + 4 + 4);

    auto game = std::make_shared<Game>();
    game->id = 5;
    game->access_hash = 6;
    MessageMediaGame mg;
    mg.game = game;
    auto gm = std::dynamic_pointer_cast<InputMediaGame>(mg.ToInputMedia());
    ASSERT_TRUE(gm);
    EXPECT_EQ(std::dynamic_pointer_cast<InputGameID>(gm->id)->access_hash, 6);
}

TEST(Conversions, WebPageAndPoll) {
    MessageMediaWebPage wp;
    wp.flags = 0x1 | 0x2 | 0x8;
    auto page = std::make_shared<WebPage>();
    page->url = "https://example.invalid";
    wp.webpage = page;
    auto wm = std::dynamic_pointer_cast<InputMediaWebPage>(wp.ToInputMedia());
    ASSERT_TRUE(wm);
    EXPECT_EQ(wm->flags, 0x3u);
    EXPECT_EQ(wm->url, "https://example.invalid");

    MessageMediaPoll mp;
    mp.poll = std::make_shared<Poll>();
    mp.results = std::make_shared<PollResults>();
    EXPECT_EQ(std::dynamic_pointer_cast<InputMediaPoll>(mp.ToInputMedia())->flags, 0u);
    auto right = std::make_shared<PollAnswerVoters>();
    right->flags = 0x2;
    right->option = {1};
    auto wrong = std::make_shared<PollAnswerVoters>();
    wrong->option = {2};
    mp.results->flags = 0x2 | 0x10;
    mp.results->results = {wrong, right};
    mp.results->solution = "because";
    auto pm = std::dynamic_pointer_cast<InputMediaPoll>(mp.ToInputMedia());
    ASSERT_TRUE(pm);
    EXPECT_EQ(pm->flags, 0x3u);
    EXPECT_EQ(pm->correct_answers, (std::vector<Bytes>{{1}}));
    EXPECT_EQ(pm->solution, "because");
    EXPECT_EQ(pm->poll, mp.poll);
}

TEST(JsonValues, FromJsonElementKeepsOrderAndKinds) {
    auto doc = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null,"q\"x"],"m":{"k":2.5}})");
    auto v = JSONValue::FromJsonElement(doc);
    auto obj = std::dynamic_pointer_cast<JsonObject>(v);
    ASSERT_TRUE(obj);
    ASSERT_EQ(obj->value.size(), 3u);
    auto first = std::dynamic_pointer_cast<JsonObjectValue>(obj->value[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->key, "z");
    EXPECT_EQ(v->ToString(), R"({"z":1,"a":[true,null,"q\"x"],"m":{"k":2.5}})");
    auto member = JSONValue::FromJsonProperty("tz_offset", nlohmann::ordered_json(3600));
    EXPECT_EQ(member->ToString(), R"("tz_offset":3600)");
    EXPECT_TRUE(std::dynamic_pointer_cast<JsonNumber>(member->value));
    EXPECT_EQ(JSONValue::FromJsonElement(nlohmann::json::parse("false"))->ToString(), "false");

    // and on the wire: jsonObject, vector, jsonObjectValue, key, jsonNumber
    Writer w;
    JSONValue::FromJsonElement(nlohmann::ordered_json::parse(R"({"a":1})"))->WriteTL(w);
    Reader r(w.Data());
    auto back = Serialization::ReadTLObject<JSONValue>(r);
    EXPECT_EQ(back->ToString(), R"({"a":1})");
}

TEST(SecretChatRecord, NewRecordAndRoundTrip) {
    SecretChat chat;
    EXPECT_EQ(chat.remoteLayer, 46);
    EXPECT_EQ(chat.in_seq_no, -2);
    ASSERT_TRUE(chat.peer);
    chat.salt = {1, 2, 3};
    chat.key_created = FromUnixSeconds(1000);
    chat.participant_id = 77;
    auto wire = TLTest::Bytes(chat);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 4), TLTest::Words({0xfefefefe}));
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 8, wire.begin() + 12), TLTest::Words({0xf141b5e1}));
    Reader r(wire);
    auto back = Serialization::ReadTLObject<SecretChat>(r);
    ASSERT_TRUE(back);
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(back->participant_id, 77);
    EXPECT_EQ(back->key_created, FromUnixSeconds(1000));
    EXPECT_EQ(TLTest::Bytes(*back), wire);
}

} // namespace
