// Containers from the client, and the connection-level service messages.

#include "fixture.h"

#include <thread>

namespace HalyardTestDC::Testing {
namespace {

using Containers = DcFixture;

std::vector<uint8_t> Container(const std::vector<std::tuple<int64_t, int32_t, std::vector<uint8_t>>>& items) {
    WireWriter w;
    w.UInt(Ctor::MsgContainer).Int(static_cast<int32_t>(items.size()));
    for (auto& [id, seq, body] : items)
        w.Long(id).Int(seq).Int(static_cast<int32_t>(body.size())).Raw(body);
    return w.Take();
}

TEST_F(Containers, ItemsAreHandledInOrderAndAcknowledged) {
    Start();
    auto c = Client();
    WireWriter ack;
    ack.UInt(Ctor::MsgsAck).VectorHeader(1).Long(12345);
    int64_t callId = c->NextMsgId();
    int32_t callSeq = c->NextSeqNo(true);
    int64_t ackId = c->NextMsgId();
    int32_t ackSeq = c->NextSeqNo(false);
    auto body = Container(
        {{ackId, ackSeq, ack.Take()}, {callId, callSeq, InitConnectionGetConfig(server->Config().apiId)}});
    c->SendEncrypted(body, c->NextMsgId(), c->NextSeqNo(false));
    std::vector<Item> seen;
    auto answer = c->WaitFor(callId, &seen);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(ReadRpcResult(*answer).error);
    bool acked = false;
    for (auto& it : seen)
        if (it.Ctor() == Ctor::MsgsAck) {
            WireReader r(it.body);
            r.UInt();
            int32_t n = r.VectorHeader();
            for (int32_t i = 0; i < n; ++i)
                acked = acked || r.Long() == callId;
        }
    EXPECT_TRUE(acked) << "the content item is acknowledged";
}

TEST_F(Containers, NestedContainerAndItemsNewerThanTheirContainerAreRefused) {
    Start();
    auto c = Client();
    Init(*c);
    int64_t innerId = c->NextMsgId();
    auto inner = Container({});
    int64_t containerId = c->NextMsgId();
    int64_t newerId = c->NextMsgId();
    auto body = Container({{innerId, 0, inner}, {newerId, c->NextSeqNo(true), Wrapped(0xc4f9186b)}});
    c->SendEncrypted(body, containerId, c->NextSeqNo(false));
    std::vector<Item> seen;
    auto first = c->WaitFor(innerId, &seen);
    ASSERT_TRUE(first);
    int codes = 0;
    for (auto& it : seen)
        if (it.Ctor() == Ctor::BadMsgNotification) {
            WireReader r(it.body);
            r.UInt();
            r.Long();
            r.Int();
            EXPECT_EQ(r.Int(), 64);
            ++codes;
        }
    EXPECT_EQ(codes, 2);
    EXPECT_EQ(server->Requests().size(), 1u) << "only initConnection reached a method";
}

TEST_F(Containers, PingDelayDisconnectClosesAnIdleConnection) {
    Start();
    auto c = Client();
    WireWriter ping;
    ping.UInt(Ctor::PingDelayDisconnect).Long(8).Int(1);
    int64_t id = c->Send(ping.Data());
    auto pong = c->WaitFor(id);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Ctor(), Ctor::Pong);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->Closed(std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800));
}

TEST_F(Containers, ARenewedPingKeepsTheConnection) {
    Start();
    auto c = Client();
    WireWriter ping;
    ping.UInt(Ctor::PingDelayDisconnect).Long(8).Int(2);
    for (int i = 0; i < 3; ++i) {
        int64_t id = c->Send(ping.Data());
        ASSERT_TRUE(c->WaitFor(id));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    EXPECT_FALSE(c->Closed(std::chrono::milliseconds(500)));
}

TEST_F(Containers, TestModeIsAnnouncedInTheConfig) {
    ServerOptions o;
    o.testMode = true;
    Start(o);
    auto c = Client();
    auto a = Init(*c);
    WireReader r(a.result);
    r.UInt();
    r.UInt();
    r.Int();
    r.Int();
    EXPECT_TRUE(r.Bool());
}

} // namespace
} // namespace HalyardTestDC::Testing
