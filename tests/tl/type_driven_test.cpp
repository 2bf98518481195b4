// The type-driven reader and writer, the constructor table dispatch, dictionaries, bare vectors,
// gzip-packed payloads, and hostile input.
#include "halyard/tl/layer.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"
#include "halyard/util/errors.h"
#include "tests/tl/tl_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace TL;
using namespace TL::Serialization;
using TLTest::Concat;
using TLTest::Gzip;
using TLTest::Words;

namespace {

std::vector<uint8_t> Str(std::string_view s) {
    Writer w;
    WriteTLString(w, s);
    return w.Take();
}

std::vector<uint8_t> GzipPacked(const std::vector<uint8_t>& inner) {
    Writer w;
    w.WriteUInt32(GzipPackedCtor);
    WriteTLBytes(w, Gzip(inner));
    return w.Take();
}

std::vector<uint8_t> UserBytes(int64_t id, std::string_view name) {
    User u;
    u.flags = 0x2;
    u.id = id;
    u.first_name = std::string(name);
    return TLTest::Bytes(u);
}

template <typename F> std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(TypeDriven, BoolMayCarryAnRpcError) {
    auto wire = Concat({Words({0x2144ca19, 420}), Str("FLOOD_WAIT_3")});
    Reader r(wire);
    Value v = ReadTLValue(r, TypeDesc::Of<bool>());
    auto error = std::dynamic_pointer_cast<RpcError>(v.Object());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error_code, 420);
    EXPECT_EQ(error->error_message, "FLOOD_WAIT_3");
    Reader again(wire);
    EXPECT_EQ(MessageOf([&] { ReadTLBool(again); }), "Invalid boolean value #2144ca19");

    auto t = Words({0x997275b5});
    Reader rt(t);
    EXPECT_EQ(ValueAs<bool>(ReadTLValue(rt, TypeDesc::Of<bool>())), true);
}

TEST(TypeDriven, NullEntryConsumesOnlyItsNumber) {
    auto wire = Words({0x7f3b18ea, 0xdeadbeef});
    Reader r(wire);
    EXPECT_EQ(ReadTLObject(r), nullptr);
    EXPECT_EQ(r.Position(), 4u);
}

TEST(TypeDriven, UnknownConstructor) {
    auto wire = Words({0x0badf00d});
    Reader r(wire);
    EXPECT_EQ(MessageOf([&] { ReadTLObject(r); }), "Cannot find type for ctor #badf00d");
    auto small = Words({0x5});
    Reader r2(small);
    EXPECT_EQ(MessageOf([&] { ReadTLObject(r2); }), "Cannot find type for ctor #5");
}

TEST(TypeDriven, BareVectorOnlyForConcreteClasses) {
    // three bare pong elements: msg_id, ping_id each
    auto wire = Words({3, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0});
    Reader r(wire);
    auto items = ValueAs<std::vector<std::shared_ptr<Pong>>>(
        ReadTLVector(r, TypeDesc::Of<std::vector<std::shared_ptr<Pong>>>()));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2]->msg_id, 5);
    EXPECT_EQ(items[2]->ping_id, 6);
    EXPECT_TRUE(r.AtEnd());

    Reader abstract(wire);
    EXPECT_EQ(
        MessageOf([&] { ReadTLVector(abstract, TypeDesc::Of<std::vector<std::shared_ptr<UserBase>>>()); }),
        "Cannot deserialize UserBase[] with ctor #3");
}

TEST(TypeDriven, NullAndEmptyVectorsLookAlike) {
    Writer a, b;
    WriteTLVector(a, nullptr, TypeDesc::Of<int64_t>());
    ValueList empty;
    WriteTLVector(b, &empty, TypeDesc::Of<int64_t>());
    EXPECT_EQ(TLTest::Words({0x1cb5c415, 0}), std::vector<uint8_t>(a.Data().begin(), a.Data().end()));
    EXPECT_TRUE(std::equal(a.Data().begin(), a.Data().end(), b.Data().begin(), b.Data().end()));
    Reader r(a.Data());
    EXPECT_TRUE(ReadTLVector<int64_t>(r).empty());
}

TEST(TypeDriven, WriteTLNullByKind) {
    struct Case {
        TypeDesc type;
        std::vector<uint8_t> wire;
    };
    const std::vector<Case> cases = {
        {TypeDesc::Of<std::string>(), Words({0})},
        {TypeDesc::Of<Bytes>(), Words({0})},
        {TypeDesc::Of<std::vector<int32_t>>(), Words({0x1cb5c415, 0})},
        {TypeDesc::Of<std::shared_ptr<InputPeer>>(), Words({0x7f3b18ea})},
        {TypeDesc::Of<std::shared_ptr<EmojiStatusBase>>(), Words({0x2de11aae})},
        {TypeDesc::Of<std::shared_ptr<UserProfilePhoto>>(), Words({0x4f11bae1})},
        {TypeDesc::Of<std::shared_ptr<User>>(), Words({0x56730bcc})},
        {TypeDesc::Of<std::shared_ptr<IObject>>(), Words({0x56730bcc})},
    };
    for (const auto& c : cases) {
        Writer w;
        WriteTLNull(w, c.type);
        EXPECT_EQ(std::vector<uint8_t>(w.Data().begin(), w.Data().end()), c.wire) << c.type.Name();
        Writer v;
        WriteTLValue(v, Value{}, c.type);
        EXPECT_EQ(std::vector<uint8_t>(v.Data().begin(), v.Data().end()), c.wire) << c.type.Name();
    }
}

TEST(TypeDriven, ValuesRoundTrip) {
    struct Case {
        TypeDesc type;
        Value value;
    };
    Int128 nonce;
    nonce[3] = 9;
    const std::vector<Case> cases = {
        {TypeDesc::Of<int32_t>(), int32_t{-5}},
        {TypeDesc::Of<int64_t>(), int64_t{1} << 40},
        {TypeDesc::Of<double>(), 2.5},
        {TypeDesc::Of<std::string>(), std::string("héllo")},
        {TypeDesc::Of<Bytes>(), Bytes{1, 2, 3, 4, 5}},
        {TypeDesc::Of<DateTime>(), FromUnixSeconds(1700000000)},
        {TypeDesc::Of<Int128>(), nonce},
        {TypeDesc::Of<bool>(), false},
        {TypeDesc::Of<std::vector<int64_t>>(), ValueList{int64_t{1}, int64_t{2}}},
    };
    for (const auto& c : cases) {
        Writer w;
        WriteTLValue(w, c.value, c.type);
        Reader r(w.Data());
        Value back = ReadTLValue(r, c.type);
        EXPECT_TRUE(r.AtEnd()) << c.type.Name();
        Writer again;
        WriteTLValue(again, back, c.type);
        EXPECT_TRUE(std::equal(w.Data().begin(), w.Data().end(), again.Data().begin(), again.Data().end()))
            << c.type.Name();
    }
}

TEST(TypeDriven, UnsupportedKindIsNotImplemented) {
    Reader r;
    EXPECT_THROW(ReadTLValue(r, TypeDesc{}), Halyard::NotImplementedError);
    EXPECT_EQ(MessageOf([&] { ShouldntBeHere(); }), "You've reached an unexpected point in code");
}

TEST(Dictionaries, LaterDuplicateWinsAndUserEmptyIsNull) {
    UserEmpty empty;
    empty.id = 77;
    auto wire =
        Concat({Words({0x1cb5c415, 3}), UserBytes(5, "first"), UserBytes(5, "second"), TLTest::Bytes(empty)});
    Reader r(wire);
    auto map = ReadTLDictionary<User>(r);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.Get(5)->first_name, "second");
    EXPECT_TRUE(map.Contains(77));
    EXPECT_EQ(map.Get(77), nullptr);
    EXPECT_TRUE(r.AtEnd());

    Reader typeDriven(wire);
    auto viaValue = ValueAs<Dictionary<User>>(ReadTLValue(typeDriven, TypeDesc::Of<Dictionary<User>>()));
    EXPECT_EQ(viaValue.Get(5)->first_name, "second");
    EXPECT_TRUE(viaValue.Contains(77));
}

TEST(Dictionaries, WrongElementsAndConstructor) {
    ChatEmpty chat;
    chat.id = 3;
    auto wrong = Concat({Words({0x1cb5c415, 1}), TLTest::Bytes(chat)});
    Reader r(wrong);
    EXPECT_EQ(MessageOf([&] { ReadTLDictionary<User>(r); }),
              "ReadTLDictionary got 'ChatEmpty' instead of 'User'");
    auto withNull = Words({0x1cb5c415, 1, 0x56730bcc});
    Reader rn(withNull);
    EXPECT_THROW(ReadTLDictionary<ChatBase>(rn), Halyard::InvalidCastError);
    Reader rn2(withNull);
    EXPECT_EQ(MessageOf([&] { ReadTLDictionary<ChatBase>(rn2); }),
              "ReadTLDictionary got '' instead of 'ChatBase'");
    auto badCtor = Words({0x11111111, 0});
    Reader rb(badCtor);
    EXPECT_EQ(MessageOf([&] { ReadTLDictionary<ChatBase>(rb); }),
              "Cannot deserialize Vector<ChatBase> with ctor #11111111");
    auto chatsWire = Concat({Words({0x1cb5c415, 1}), TLTest::Bytes(chat)});
    Reader chats(chatsWire);
    EXPECT_EQ(ReadTLDictionary<ChatBase>(chats).Get(3)->ID(), 3);
}

TEST(Dictionaries, ResultFieldsAreMapsWrittenInOrder) {
    auto wire =
        Concat({Words({0xeae87e42, 0x1cb5c415, 0, 4, 0x1cb5c415, 2}), UserBytes(9, "b"), UserBytes(3, "a")});
    Reader r(wire);
    auto contacts = ReadTLObject<Contacts_Contacts>(r);
    ASSERT_TRUE(contacts);
    EXPECT_EQ(contacts->saved_count, 4);
    EXPECT_EQ(contacts->users.Get(3)->first_name, "a");
    EXPECT_EQ(TLTest::Bytes(*contacts), wire);
}

TEST(Gzip, PackedObjectIsReturnedAsTheInnerObject) {
    auto wire = GzipPacked(UserBytes(12, "zed"));
    Reader r(wire);
    auto user = ReadTLObject<UserBase>(r);
    auto typed = std::dynamic_pointer_cast<User>(user);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->id, 12);
    EXPECT_TRUE(r.AtEnd());

    // inside a field: messages.messagesNotModified has no object field, so use rpc_result's body
    auto nested = Concat({Words({0x1cb5c415, 1}), GzipPacked(UserBytes(4, "in"))});
    Reader rv(nested);
    auto users = ReadTLVector<std::shared_ptr<UserBase>>(rv);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<User>(users[0])->first_name, "in");
}

TEST(Gzip, TypedPayloadAndBadData) {
    Writer inner;
    WriteTLVector(inner, std::vector<int64_t>{7, 8});
    Writer w;
    WriteTLBytes(w, Gzip(std::vector<uint8_t>(inner.Data().begin(), inner.Data().end())));
    Reader r(w.Data());
    EXPECT_EQ(ValueAs<std::vector<int64_t>>(ReadTLGzipped(r, TypeDesc::Of<std::vector<int64_t>>())),
              (std::vector<int64_t>{7, 8}));

    Writer bad;
    WriteTLBytes(bad, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Reader rb(bad.Data());
    EXPECT_THROW(ReadTLGzipped(rb, TypeDesc::Of<std::shared_ptr<IObject>>()), Halyard::FormatError);

    auto truncated = Gzip(UserBytes(1, "x"));
    truncated.resize(truncated.size() / 2);
    Writer tw;
    WriteTLBytes(tw, truncated);
    Reader rt(tw.Data());
    EXPECT_THROW(ReadTLGzipped(rt, TypeDesc::Of<std::shared_ptr<IObject>>()), Halyard::FormatError);
}

TEST(Hostile, TruncatedObjectsFailWithEndOfStream) {
    auto full = Concat({UserBytes(5, "somebody"), GzipPacked(UserBytes(6, "x"))});
    for (std::size_t cut = 1; cut < full.size(); ++cut) {
        std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
        Reader r(part);
        try {
            ReadTLObject(r);
            ReadTLObject(r);
            ADD_FAILURE() << "read " << cut << " bytes without error";
        } catch (const Halyard::EndOfStreamError&) {
        } catch (const Halyard::FormatError&) {
            // a cut inside the compressed payload
        }
    }
}

TEST(Hostile, HugeCountsFailBeforeAllocating) {
    const std::vector<std::vector<uint8_t>> inputs = {
        Words({0xeae87e42, 0x1cb5c415, 0xFFFFFFF0}),                   // contacts vector
        Words({0xeae87e42, 0x1cb5c415, 0, 1, 0x1cb5c415, 0x40000000}), // users dictionary
        Words({0xae500895, 1, 0, 2, 0x10000000}),                      // bare future_salt vector
        Words({0x73f1f8dc, 0x7FFFFFFF, 1}),                            // container
        Words({0x62d6b459, 0x1cb5c415, 0x20000000, 1, 2}),             // msgs_ack ids
    };
    for (const auto& input : inputs) {
        Reader r(input);
        EXPECT_THROW(ReadTLObject(r), Halyard::EndOfStreamError);
    }
    auto huge = Words({0x1cb5c415, 0x7FFFFFFF});
    Reader typeDriven(huge);
    EXPECT_THROW(ReadTLValue(typeDriven, TypeDesc::Of<std::vector<std::shared_ptr<IObject>>>()),
                 Halyard::EndOfStreamError);
}

TEST(Hostile, FieldOfTheWrongTypeIsAnInvalidCast) {
    // inputMediaPhoto whose id holds a user instead of an InputPhoto
    auto wire = Concat({Words({0xb3ba0635, 0}), UserBytes(1, "u")});
    Reader r(wire);
    EXPECT_THROW(ReadTLObject(r), Halyard::InvalidCastError);
}

TEST(Tables, ContentsAndCounts) {
    const auto& table = Layer::Constructors();
    for (uint32_t absent : {0x1cb5c415u, 0x997275b5u, 0xbc799737u, 0xf35c6d01u, 0x5bb8e511u, 0xe06046b2u})
        EXPECT_EQ(table.count(absent), 0u) << std::hex << absent;
    for (uint32_t present : {0xfefefefeu, 0x7a19cb76u, 0x73f1f8dcu, 0x3072cfa1u, 0x05162463u, 0x3fedd339u,
                             0xc4b9f9bbu, 0x7abe77ecu, 0x9299359fu, 0x0949d9dcu, 0x1f814f1fu})
        EXPECT_EQ(table.count(present), 1u) << std::hex << present;
    for (uint32_t null : {0x7f3b18eau, 0x56730bccu, 0x2de11aaeu, 0x089f5c4au, 0xea32b4b1u}) {
        ASSERT_EQ(table.count(null), 1u);
        EXPECT_EQ(table.at(null), nullptr);
    }
    // service entries, API, end-to-end, distinct null entries
    EXPECT_EQ(table.size(), 40u + 1272u + 52u + 71u);
    EXPECT_EQ(Layer::EmptyConstructors().size(), 72u);
    EXPECT_EQ(Layer::EmptyConstructors().at(typeid(InputPeer)), 0x7f3b18eau);
    EXPECT_EQ(Layer::EmptyConstructors().at(typeid(EmojiStatus)), 0x2de11aaeu);
    EXPECT_EQ(Layer::EmptyConstructors().at(typeid(EmojiStatusBase)), 0x2de11aaeu);
    EXPECT_EQ(Layer::CurrentLayer, 203);
    EXPECT_EQ(Layer::RequestReaders().size(), 703u + 10u);
    EXPECT_EQ(Layer::RequestReaders().count(0x1bf89d74u), 1u);
    EXPECT_EQ(table.count(0x1bf89d74u), 0u);
    for (const auto& [type, ctor] : Layer::EmptyConstructors())
        EXPECT_EQ(table.count(ctor), 1u) << type.name();
}

TEST(Tables, ClassMetadataWithoutAnInstance) {
    EXPECT_EQ(InputPeerUser::CONSTRUCTOR, 0xdde8a54cu);
    EXPECT_EQ(InputPeerUser::Info.Base, &InputPeer::Info);
    EXPECT_EQ(Layer8::DecryptedMessage::CONSTRUCTOR, 0x1f814f1fu);
    EXPECT_EQ(Layer73::DecryptedMessage::CONSTRUCTOR, 0x91cc4674u);
    EXPECT_EQ(Layer143::DecryptedMessageMediaDocument::CONSTRUCTOR, 0x6abd9782u);
    EXPECT_EQ(Layer8::DecryptedMessage::Info.Base, &DecryptedMessageBase::Info);
    EXPECT_EQ(Methods::ReqPqMulti::CONSTRUCTOR, 0xbe7e8ef1u);
    EXPECT_EQ(PQInnerData::CONSTRUCTOR, 0x83c95aecu);
    EXPECT_EQ(FutureSalt::CONSTRUCTOR, 0x0949d9dcu);
    EXPECT_TRUE(InputUserBase::Info.IsAbstract);
    EXPECT_TRUE(InputFileBase::Info.IsAbstract);
    EXPECT_EQ(static_cast<uint32_t>(Storage_FileType::Jpeg), 0x007efe0eu);
    EXPECT_EQ(TypeDesc::Of<Storage_FileType>().Name(), "Storage_FileType");
}

TEST(Requests, ReadBackThroughTheirOwnTable) {
    auto init = std::make_shared<Methods::InitConnection<std::shared_ptr<Config>>>();
    init->api_id = 5;
    init->query = std::make_shared<Methods::Help_GetConfig>();
    Methods::InvokeWithLayer<std::shared_ptr<Config>> outer;
    outer.layer = 203;
    outer.query = init;
    auto wire = TLTest::Bytes(outer);
    Reader r(wire);
    auto read = std::dynamic_pointer_cast<Methods::InvokeWithLayer<Value>>(ReadTLRequest(r));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->layer, 203);
    auto innerInit = std::dynamic_pointer_cast<Methods::InitConnection<Value>>(read->query);
    ASSERT_TRUE(innerInit);
    EXPECT_EQ(innerInit->api_id, 5);
    EXPECT_EQ(read->ResultType().Class, &Config::Info);
    EXPECT_EQ(TLTest::Bytes(*read), wire);
}

TEST(Containers, WriteAndReadItems) {
    auto ping = std::make_shared<Methods::Ping>();
    ping->ping_id = 99;
    auto ack = std::make_shared<MsgsAck>();
    ack->msg_ids = {1, 2};
    MsgContainer c({_Message{8, 1, 0, ping}, _Message{12, 2, 0, ack}});
    auto wire = TLTest::Bytes(c);
    Reader r(wire);
    auto back = ReadTLObject<MsgContainer>(r);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->messages.size(), 2u);
    EXPECT_EQ(back->messages[0].bytes, 12);
    EXPECT_EQ(back->messages[1].msg_id, 12);
    EXPECT_EQ(std::dynamic_pointer_cast<Methods::Ping>(back->messages[0].body)->ping_id, 99);
    EXPECT_EQ(TLTest::Bytes(*back), wire);
}

TEST(Containers, FutureSaltsAreBare) {
    auto wire = Words({0xae500895, 1, 0, 50, 2, 10, 20, 5, 0, 11, 21, 6, 0});
    Reader r(wire);
    auto salts = ReadTLObject<FutureSalts>(r);
    ASSERT_TRUE(salts);
    EXPECT_EQ(salts->now, FromUnixSeconds(50));
    ASSERT_EQ(salts->salts.size(), 2u);
    EXPECT_EQ(salts->salts[1]->valid_since, FromUnixSeconds(11));
    EXPECT_EQ(salts->salts[1]->salt, 6);
    EXPECT_EQ(TLTest::Bytes(*salts), wire);
}

} // namespace

namespace {

std::vector<uint8_t> NestedArrays(int depth) {
    Writer w;
    for (int i = 0; i < depth; ++i) {
        w.WriteUInt32(0xf7444763); // jsonArray
        w.WriteUInt32(VectorCtor);
        w.WriteInt32(1);
    }
    w.WriteUInt32(0x3f6d7b68); // jsonNull
    return w.Take();
}

TEST(Hostile, DeepNestingFailsCleanly) {
    auto fine = NestedArrays(200);
    Reader r(fine);
    auto value = ReadTLObject<JSONValue>(r);
    ASSERT_TRUE(value);
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(TLTest::Bytes(*value), fine);

    auto deep = NestedArrays(100000);
    Reader rd(deep);
    EXPECT_EQ(MessageOf([&] { ReadTLObject(rd); }), "TL objects nested deeper than 256 levels");
    // the reader is usable again afterwards
    Reader again(fine);
    EXPECT_TRUE(ReadTLObject(again));
}

} // namespace

TEST(Gzip, HostilePayloadsAreRefusedBeforeTheyExhaustMemory) {
    // msgs_ack claiming 16M longs: 128 MiB of zeros inflated, from a few hundred kilobytes.
    std::vector<uint8_t> huge = Words({0x62d6b459, 0x1cb5c415, 16u << 20});
    huge.resize(huge.size() + (size_t(16) << 20) * 8);
    auto bomb = GzipPacked(huge);
    ASSERT_LT(bomb.size(), 1u << 20);
    Reader r(bomb);
    EXPECT_THROW(ReadTLObject(r), Halyard::FormatError);

    // gzip inside gzip: servers never send it, and it would multiply any size cap.
    auto twice = GzipPacked(GzipPacked(UserBytes(3, "deep")));
    Reader rn(twice);
    EXPECT_THROW(ReadTLObject(rn), Halyard::FormatError);

    // A reader that failed inside a payload leaves no state behind: a plain one still reads.
    auto fine = GzipPacked(UserBytes(5, "ok"));
    Reader rf(fine);
    EXPECT_EQ(std::dynamic_pointer_cast<User>(ReadTLObject<UserBase>(rf))->first_name, "ok");
}
