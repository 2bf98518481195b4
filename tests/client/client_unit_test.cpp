// Client behaviour that needs no data centre: frame decoding failures, identifiers, containers,
// acknowledgements and the not-connected failure.

#include "client/client.h"
#include "client/internal.h"
#include "session/session_stream.h"
#include "tests/support/run_async.h"
#include "tl/schema/all.h"
#include "tl/serialization.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>

using namespace Halyard;

namespace {

ConfigCallback TestConfig() {
    return [](const std::string& key) -> std::optional<std::string> {
        if (key == "api_id")
            return "424242";
        if (key == "api_hash")
            return "7e57dc0000000000000000000000a5c1";
        if (key == "server_address")
            return "2>127.0.0.1:1";
        return std::nullopt;
    };
}

struct ClientFixture : ::testing::Test {
    boost::asio::io_context io;
    std::unique_ptr<Client> client =
        std::make_unique<Client>(io.get_executor(), TestConfig(), std::make_unique<MemorySessionStream>());
};

} // namespace

TEST_F(ClientFixture, TransportErrorFramesRaiseRpcException) {
    struct Case {
        int32_t value;
        int code;
        const char* text;
    } cases[] = {{-404, 404, "Auth key not found"},
                 {-429, 429, "Transport flood"},
                 {-444, 444, "Invalid DC"},
                 {-403, 403, "Forbidden"}};
    for (const auto& c : cases) {
        uint8_t frame[4];
        std::memcpy(frame, &c.value, 4);
        try {
            client->ReadFrame(frame);
            ADD_FAILURE() << "no exception for " << c.value;
        } catch (const RpcException& e) {
            EXPECT_EQ(e.ErrorCode, c.code);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST_F(ClientFixture, ShortAndForeignPacketsAreRefused) {
    std::vector<uint8_t> small(20, 0);
    try {
        client->ReadFrame(small);
        ADD_FAILURE();
    } catch (const HalyardException& e) {
        EXPECT_STREQ(e.what(), "Packet payload too small: 20");
    }
    std::vector<uint8_t> foreign(40, 0);
    foreign[0] = 0xAB;
    foreign[7] = 0x01;
    try {
        client->ReadFrame(foreign);
        ADD_FAILURE();
    } catch (const HalyardException& e) {
        EXPECT_STREQ(e.what(), "Received a packet encrypted with unexpected key 1000000000000AB");
    }
}

TEST_F(ClientFixture, UnencryptedAnswerOutsideKeyExchangeIsRefused) {
    // A well-formed plain packet with an odd server msg_id, but no bare request under way.
    TL::Writer w;
    w.WriteInt64(0);
    w.WriteInt64((int64_t(1700000000) << 32) | 1);
    w.WriteInt32(4);
    w.WriteUInt32(0x997275b5); // boolTrue has no table entry: decoding must not get that far
    try {
        client->ReadFrame(w.Data());
        ADD_FAILURE();
    } catch (const std::exception& e) {
        std::string text = e.what();
        EXPECT_TRUE(text.find("Shouldn't receive unencrypted packet at this point") != std::string::npos ||
                    text.find("Cannot find type for ctor #") != std::string::npos)
            << text;
    }
    // An even server msg_id is refused before anything else is read.
    TL::Writer even;
    even.WriteInt64(0);
    even.WriteInt64(int64_t(1700000000) << 32);
    even.WriteInt32(4);
    even.WriteUInt32(0);
    try {
        client->ReadFrame(even.Data());
        ADD_FAILURE();
    } catch (const HalyardException& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid server msgId " + std::to_string(int64_t(1700000000) << 32));
    }
}

TEST_F(ClientFixture, MessageIdsStrictlyIncreaseAndCountContent) {
    int64_t previous = 0;
    std::set<int64_t> seen;
    int contents = 0;
    for (int i = 0; i < 10000; ++i) {
        bool content = i % 3 == 0;
        auto [id, seq] = client->NewMsgId(content);
        EXPECT_EQ(id % 4, 0);
        EXPECT_GT(id, previous);
        EXPECT_TRUE(seen.insert(id).second);
        EXPECT_EQ(seq, content ? 2 * contents + 1 : 2 * contents);
        if (content)
            ++contents;
        previous = id;
    }
    // Same tick or a clock behind the last id: exactly +4.
    client->CurrentDcSession()->LastMsgId = previous + (int64_t(1) << 40);
    auto [next, seq] = client->NewMsgId(false);
    EXPECT_EQ(next, previous + (int64_t(1) << 40) + 4);
    (void)seq;
}

TEST(ContainerWriting, ItemsCarryTheirOwnLengths) {
    using namespace Halyard::Internal;
    auto inner = std::make_shared<MsgContainer>(); // an empty container serves as a known body
    std::vector<ContainerMessage> items{{100, 1, inner}, {104, 2, nullptr}};
    TL::Writer w;
    WriteTLMessages(w, items);
    TL::Reader r(w.Data());
    EXPECT_EQ(r.ReadInt32(), 2);
    EXPECT_EQ(r.ReadInt64(), 100);
    EXPECT_EQ(r.ReadInt32(), 1);
    EXPECT_EQ(r.ReadInt32(), 8); // constructor + count
    EXPECT_EQ(r.ReadUInt32(), MsgContainerCtor);
    EXPECT_EQ(r.ReadInt32(), 0);
    EXPECT_EQ(r.ReadInt64(), 104);
    EXPECT_EQ(r.ReadInt32(), 2);
    EXPECT_EQ(r.ReadInt32(), 4); // TL null
    EXPECT_EQ(r.ReadUInt32(), 0x56730bccu);
    EXPECT_TRUE(r.AtEnd());
}

TEST_F(ClientFixture, CallsBeforeConnectingFail) {
    auto request = std::make_shared<TL::Methods::Help_GetConfig>();
    try {
        HalyardTest::RunAsync(client->Invoke(TL::MethodPtr(request)));
        ADD_FAILURE();
    } catch (const HalyardException& e) {
        EXPECT_STREQ(e.what(), "You must connect to Telegram first");
    }
    EXPECT_EQ(client->PendingRequestCount(), 0u);
}
