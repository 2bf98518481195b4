// Objects of the three schemas written, read back through the constructor table and written again
// give the same bytes and the same class.
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"
#include "tests/tl/tl_test_support.h"

#include <gtest/gtest.h>

#include <functional>

using namespace TL;

namespace {

struct Sample {
    const char* name;
    std::function<ObjectPtr()> make;
};

Int128 Nonce(uint8_t seed) {
    Int128 n;
    for (int i = 0; i < 16; ++i)
        n[i] = static_cast<uint8_t>(seed + i);
    return n;
}

std::shared_ptr<User> SomeUser(int64_t id) {
    auto u = std::make_shared<User>();
    u->flags = 0x1 | 0x2 | 0x8 | 0x20 | 0x40;
    u->flags2 = 0x1;
    u->id = id;
    u->access_hash = -id;
    u->first_name = "Zoë";
    u->username = "zoe";
    auto photo = std::make_shared<UserProfilePhoto>();
    photo->photo_id = 5;
    photo->dc_id = 2;
    u->photo = photo;
    auto status = std::make_shared<UserStatusOffline>();
    status->was_online = FromUnixSeconds(1700000000);
    u->status = status;
    auto name = std::make_shared<Username>();
    name->flags = 0x2;
    name->username = "zoe";
    u->usernames = {name};
    return u;
}

const std::vector<Sample>& Samples() {
    static const std::vector<Sample> samples = {
        {"resPQ",
         [] {
             auto o = std::make_shared<ResPQ>();
             o->nonce = Nonce(1);
             o->server_nonce = Nonce(50);
             o->pq = {0x17, 0xED, 0x48, 0x94, 0x1A, 0x08, 0xF9, 0x81};
             o->server_public_key_fingerprints = {static_cast<int64_t>(0xd09d1d85de64fd85ULL)};
             return o;
         }},
        {"server_DH_params_ok",
         [] {
             auto o = std::make_shared<ServerDHParamsOk>();
             o->nonce = Nonce(2);
             o->server_nonce = Nonce(3);
             o->encrypted_answer = Bytes(592, 0xAB);
             return o;
         }},
        {"p_q_inner_data_dc",
         [] {
             auto o = std::make_shared<PQInnerDataDc>();
             o->pq = {1, 2};
             o->new_nonce[31] = 7;
             o->dc = -2;
             return o;
         }},
        {"bad_server_salt",
         [] {
             auto o = std::make_shared<BadServerSalt>();
             o->bad_msg_id = 123;
             o->error_code = 48;
             o->new_server_salt = -5;
             return o;
         }},
        {"rpc_error",
         [] {
             auto o = std::make_shared<RpcError>();
             o->error_code = 303;
             o->error_message = "FILE_MIGRATE_4";
             return o;
         }},
        {"help.configSimple",
         [] {
             auto o = std::make_shared<Help_ConfigSimple>();
             o->date = FromUnixSeconds(10);
             auto rule = std::make_shared<AccessPointRule>();
             rule->dc_id = 2;
             auto ip = std::make_shared<IpPortSecret>();
             ip->ipv4 = 0x7f000001;
             ip->port = 443;
             ip->secret = Bytes(16, 1);
             rule->ips = {ip, std::make_shared<IpPort>()};
             o->rules = {rule};
             return o;
         }},
        {"user", [] { return SomeUser(1000); }},
        {"messages.messages with users and chats",
         [] {
             auto o = std::make_shared<Messages_Messages>();
             auto m = std::make_shared<Message>();
             m->flags = 0x100 | 0x200 | 0x80;
             m->id = 5;
             auto from = std::make_shared<PeerUser>();
             from->user_id = 1000;
             m->from_id = from;
             auto peer = std::make_shared<PeerChannel>();
             peer->channel_id = 9;
             m->peer_id = peer;
             m->date = FromUnixSeconds(1700000001);
             m->message = "release notes";
             auto doc = std::make_shared<MessageMediaDocument>();
             doc->flags = 0x1;
             auto d = std::make_shared<Document>();
             d->mime_type = "application/octet-stream";
             d->size = int64_t{3} << 32;
             auto fname = std::make_shared<DocumentAttributeFilename>();
             fname->file_name = "a.ipa";
             d->attributes = {fname};
             doc->document = d;
             m->media = doc;
             auto url = std::make_shared<MessageEntityTextUrl>();
             url->offset = 1;
             url->length = 2;
             url->url = "https://x.invalid";
             m->entities = {url};
             o->messages = {m, std::make_shared<MessageEmpty>()};
             auto channel = std::make_shared<Channel>();
             channel->flags = 0x20 | 0x2000;
             channel->id = 9;
             channel->access_hash = 99;
             channel->title = "Brightwave";
             channel->date = FromUnixSeconds(5);
             o->chats.Set(9, channel);
             o->users.Set(1000, SomeUser(1000));
             o->users.Set(2000, SomeUser(2000));
             return o;
         }},
        {"config",
         [] {
             auto c = std::make_shared<Config>();
             c->date = FromUnixSeconds(1);
             c->expires = MaxDateTime;
             c->test_mode = true;
             auto dc = std::make_shared<DcOption>();
             dc->flags = 0x400 | 0x2;
             dc->id = 4;
             dc->ip_address = "127.0.0.1";
             dc->port = 1234;
             dc->secret = Bytes(16, 3);
             c->dc_options = {dc};
             return c;
         }},
        {"updates with a short sent message",
         [] {
             auto u = std::make_shared<Updates>();
             auto id = std::make_shared<UpdateMessageID>();
             id->id = 7;
             id->random_id = 8;
             u->updates = {id};
             u->date = FromUnixSeconds(2);
             return u;
         }},
        {"enumeration field",
         [] {
             auto f = std::make_shared<Upload_File>();
             f->type = Storage_FileType::Png;
             f->mtime = 3;
             f->bytes = {1, 2, 3};
             return f;
         }},
        {"decryptedMessageLayer with a layer-73 message",
         [] {
             auto l = std::make_shared<DecryptedMessageLayer>();
             l->random_bytes = Bytes(15, 4);
             l->layer = 73;
             auto m = std::make_shared<Layer73::DecryptedMessage>();
             m->flags = 0x200;
             m->random_id = 1;
             m->message = "secret";
             auto media = std::make_shared<Layer45::DecryptedMessageMediaPhoto>();
             media->caption = "c";
             m->media = media;
             l->message = m;
             return l;
         }},
        {"layer-8 decrypted service message",
         [] {
             auto m = std::make_shared<Layer8::DecryptedMessageService>();
             auto action = std::make_shared<DecryptedMessageActionTyping>();
             action->action = std::make_shared<Layer23::SendMessageUploadVideoAction>();
             m->action = action;
             return m;
         }},
        {"request: messages.uploadMedia",
         [] {
             auto r = std::make_shared<Methods::Messages_UploadMedia>();
             auto peer = std::make_shared<InputPeerChannel>();
             peer->channel_id = 1;
             r->peer = peer;
             auto media = std::make_shared<InputMediaUploadedDocument>();
             media->flags = 0x10 | 0x4;
             auto file = std::make_shared<InputFileBig>();
             file->name = "x";
             media->file = file;
             media->thumb = std::make_shared<InputFile>();
             r->media = media;
             return r;
         }},
    };
    return samples;
}

TEST(RoundTrip, RepresentativeObjects) {
    for (const auto& sample : Samples()) {
        SCOPED_TRACE(sample.name);
        auto object = sample.make();
        auto wire = TLTest::Bytes(*object);
        Reader reader(wire);
        auto back = Serialization::ReadTLRequestOrObject(reader);
        ASSERT_TRUE(back);
        EXPECT_TRUE(reader.AtEnd());
        EXPECT_EQ(&back->GetClassInfo(), &object->GetClassInfo());
        EXPECT_EQ(TLTest::Bytes(*back), wire);
    }
}

TEST(RoundTrip, ReadFieldsKeepTheirValues) {
    auto wire = TLTest::Bytes(*Samples()[7].make());
    Reader reader(wire);
    auto messages = Serialization::ReadTLObject<Messages_Messages>(reader);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->messages.size(), 2u);
    auto m = std::dynamic_pointer_cast<Message>(messages->messages[0]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->date, FromUnixSeconds(1700000001));
    auto media = std::dynamic_pointer_cast<MessageMediaDocument>(m->media);
    ASSERT_TRUE(media);
    EXPECT_EQ(std::dynamic_pointer_cast<Document>(media->document)->size, int64_t{3} << 32);
    EXPECT_EQ(messages->users.Get(2000)->id, 2000);
    EXPECT_EQ(messages->chats.Get(9)->ToString(), "Channel \"Brightwave\"");
    EXPECT_EQ(m->ToString(), "1000> release notes MessageMediaDocument");
    EXPECT_EQ(std::dynamic_pointer_cast<Document>(media->document)->ToString(), "a.ipa 12,884,901,888 bytes");
    // the input media that would send the document again
    auto input = std::dynamic_pointer_cast<InputMediaDocument>(media->ToInputMedia());
    ASSERT_TRUE(input);
    EXPECT_TRUE(input->id);
}

TEST(RoundTrip, SpecialValuesSurvive) {
    auto wire = TLTest::Bytes(*Samples()[8].make());
    Reader reader(wire);
    auto config = Serialization::ReadTLObject<Config>(reader);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->expires, MaxDateTime);
    EXPECT_TRUE(config->test_mode);
    EXPECT_EQ(config->dc_options.at(0)->secret, Bytes(16, 3));
}

} // namespace
