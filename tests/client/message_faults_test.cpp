// Refused messages and clock differences against halyard-testdc on loopback: a refusal naming a
// message among several in flight, the identifiers after a clock correction, and a server clock
// far from ours.

#include "halyard/tl/schema/all.h"
#include "halyard/util/errors.h"
#include "tests/client/dc_fixture.h"
#include "tests/client/wrapped_connection.h"

#include <fmt/format.h>

#include <deque>
#include <future>

using namespace Halyard;
using namespace std::chrono_literals;
using HalyardTest::DelayedWrites;
using HalyardTest::GetConfig;
using HalyardTest::WrappedConnections;

namespace {

// Every case starts from the data centre the fixture starts, with no faults.
class MessageFaults : public HalyardTest::DataCentreTest {
protected:
    void Dispose(Client& client) { Run(client.DisposeAsync(), 10s); }

    // Drives the io_context until every future is ready, or fails after the limit.
    template <typename T>
    void RunAll(std::vector<std::future<T>>& futures, std::chrono::seconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // A loop that ran out of work (every client disposed) has stopped.
        if (io.stopped())
            io.restart();
        for (auto& f : futures)
            while (f.wait_for(0s) != std::future_status::ready) {
                if (std::chrono::steady_clock::now() > deadline)
                    throw std::runtime_error("operation did not finish in time");
                io.run_one_for(50ms);
            }
    }
    template <typename T> T Run(boost::asio::awaitable<T> op, std::chrono::seconds limit = 30s) {
        std::vector<std::future<T>> one;
        one.push_back(boost::asio::co_spawn(io, std::move(op), boost::asio::use_future));
        RunAll(one, limit);
        return one.front().get();
    }

    // The renewed session's own initConnection may be answered after the calls: the key stays
    // initialised, so the calls need not wait for it.
    size_t PendingAfterASettle(Client& client) {
        for (auto until = std::chrono::steady_clock::now() + 5s;
             client.PendingRequestCount() != 0 && std::chrono::steady_clock::now() < until;)
            io.run_one_for(10ms);
        return client.PendingRequestCount();
    }

    // `count` calls started at once, so that they are in flight together.
    std::vector<std::future<std::shared_ptr<TL::Config>>> StartCalls(Client& client, int count) {
        std::vector<std::future<std::shared_ptr<TL::Config>>> calls;
        for (int i = 0; i < count; ++i)
            calls.push_back(boost::asio::co_spawn(io, client.Invoke(GetConfig()), boost::asio::use_future));
        return calls;
    }
};

struct RefusalCase {
    const char* name;
    const char* fault;
    int code;
    // The refused message is the container that carries the first call and the pending
    // acknowledgements; otherwise it is the third call, sent alone, with more calls behind it.
    bool container;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.fault << (c.container ? " on a container" : " on a call");
}

class RefusalAmongCallsInFlight : public MessageFaults, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalAmongCallsInFlight, EveryCallIsAnsweredOnce) {
    const RefusalCase& c = GetParam();
    Client& client = NewClient();
    Run(client.ConnectAsync());
    ASSERT_GT(client.PendingAckCount(), 0u); // so the first call leaves in a container
    int before = CountRequests("help.getConfig");
    std::string fault = c.fault;
    if (!c.container)
        fault += fmt::format("{}after=help.getConfig,after_count={}",
                             fault.find(':') == std::string::npos ? ":" : ",", before + 2);
    server->AddFault(fault);
    constexpr int Calls = 8;
    auto calls = StartCalls(client, Calls);
    RunAll(calls);
    for (auto& call : calls)
        EXPECT_TRUE(call.get());
    // The refused message reached no method; its requests did once each when sent again.
    EXPECT_EQ(CountRequests("help.getConfig"), before + Calls);
    EXPECT_EQ(log.Containing(fmt::format("BadMsgNotification {} for msg #", c.code)), 1);
    // Sent again with identifiers above all those before, nothing is refused for its order.
    EXPECT_EQ(log.Containing("BadMsgNotification 32 "), 0);
    EXPECT_EQ(log.Containing("BadMsgNotification 33 "), 0);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
}

const RefusalCase RefusalCases[] = {
    {"BadServerSaltOnAContainer", "bad_server_salt", 48, true},
    {"BadServerSaltOnACall", "bad_server_salt", 48, false},
    {"MsgIdTooLowOnAContainer", "bad_msg:code=16", 16, true},
    {"MsgIdTooLowOnACall", "bad_msg:code=16", 16, false},
    {"MsgIdTooHighOnAContainer", "bad_msg:code=17", 17, true},
    {"MsgIdTooHighOnACall", "bad_msg:code=17", 17, false},
};

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalAmongCallsInFlight, ::testing::ValuesIn(RefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal nothing corrects (34: an acknowledgement-free message marked as content): the calls in
// the refused message fail with it, the container's as well as a lone call's, and the other calls
// are answered. None waits for an answer that will not come.
class UncorrectableRefusal : public MessageFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(UncorrectableRefusal, FailsTheCallsOfTheRefusedMessage) {
    bool container = GetParam();
    Client& client = NewClient();
    Run(client.ConnectAsync());
    ASSERT_GT(client.PendingAckCount(), 0u); // so the first call leaves in a container
    int before = CountRequests("help.getConfig");
    std::string fault = "bad_msg:code=34";
    if (!container)
        fault += fmt::format(",after=help.getConfig,after_count={}", before + 2);
    server->AddFault(fault);
    constexpr int Calls = 4;
    auto calls = StartCalls(client, Calls);
    RunAll(calls);
    int failed = 0;
    for (auto& call : calls)
        try {
            EXPECT_TRUE(call.get());
        } catch (const Halyard::HalyardException& e) {
            EXPECT_STREQ(e.what(), "BadMsgNotification 34");
            ++failed;
        }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(CountRequests("help.getConfig"), before + Calls - 1);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
}

INSTANTIATE_TEST_SUITE_P(Refusals, UncorrectableRefusal, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "OnAContainer" : "OnACall");
});

TEST_F(MessageFaults, ResendAfterMsgIdTooHighRisesAboveTheAnsweredCall) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    for (int round = 0; round < 3; ++round) {
        // An answered call, then one refused as too high: the correction by the server's whole
        // seconds must not take the resend below the call just answered.
        EXPECT_TRUE(Run(client.Invoke(GetConfig())));
        int64_t answeredBelow = client.CurrentDcSession()->LastMsgId;
        server->AddFault("bad_msg:code=17");
        EXPECT_TRUE(Run(client.Invoke(GetConfig())));
        EXPECT_GT(client.CurrentDcSession()->LastMsgId, answeredBelow);
    }
    EXPECT_EQ(log.Count(4, "BadMsgNotification 17 for msg #"), 3);
    EXPECT_EQ(log.Containing("BadMsgNotification 33 "), 0);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
}

struct SeqNoCase {
    const char* name;
    int code;
    int calls; // one: the refused message is the last one sent; more: others follow it
};

void PrintTo(const SeqNoCase& c, std::ostream* os) {
    *os << "bad_msg " << c.code << " with " << c.calls << " calls";
}

class SeqNoRefusal : public MessageFaults, public ::testing::WithParamInterface<SeqNoCase> {};

TEST_P(SeqNoRefusal, TheRenewedSessionAnswersEveryCall) {
    const SeqNoCase& c = GetParam();
    Client& client = NewClient();
    Run(client.ConnectAsync());
    EXPECT_TRUE(Run(client.Invoke(GetConfig()))); // more than one content message in the session
    int before = CountRequests("help.getConfig");
    int64_t oldSession = client.CurrentDcSession()->Id;
    // With several calls it strikes the third, sent alone with more calls behind it.
    int strikeAfter = c.calls > 1 ? 2 : 0;
    std::string fault = fmt::format("bad_msg:code={}", c.code);
    if (strikeAfter)
        fault += fmt::format(",after=help.getConfig,after_count={}", before + strikeAfter);
    server->AddFault(fault);
    auto calls = StartCalls(client, c.calls);
    RunAll(calls);
    for (auto& call : calls)
        EXPECT_TRUE(call.get());
    EXPECT_EQ(log.Containing(fmt::format("BadMsgNotification {} for msg #", c.code)), 1);
    EXPECT_EQ(log.Count(3, "Renewing session on DC 2..."), 1);
    EXPECT_NE(client.CurrentDcSession()->Id, oldSession);
    // Calls answered in the old session may run again in the new one; none is lost.
    EXPECT_GE(CountRequests("help.getConfig"), before + c.calls);
    EXPECT_EQ(PendingAfterASettle(client), 0u);
}

const SeqNoCase SeqNoCases[] = {
    {"TooLowOnTheLastMessage", 32, 1},
    {"TooHighOnTheLastMessage", 33, 1},
    {"TooLowAmongCallsInFlight", 32, 8},
    {"TooHighAmongCallsInFlight", 33, 8},
};

INSTANTIATE_TEST_SUITE_P(SeqNo, SeqNoRefusal, ::testing::ValuesIn(SeqNoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A seq_no refusal renews the session while other calls wait for the send lock: the reset that
// ends their wait must not end the calls; each goes out again in the new session.
TEST_F(MessageFaults, SeqNoRenewalSendsAgainTheCallsWaitingToBeSent) {
    Client& client = NewClient();
    auto delays = std::make_shared<DelayedWrites::State>();
    client.TcpHandler = WrappedConnections<DelayedWrites>(delays);
    Run(client.ConnectAsync());
    EXPECT_TRUE(Run(client.Invoke(GetConfig()))); // more than one content message in the session
    int64_t oldSession = client.CurrentDcSession()->Id;
    server->AddFault("bad_msg:code=33");
    // The first call is refused while the second keeps the send lock in a long write; the calls
    // started next wait for the lock when the renewal resets the connection under them.
    *delays = {0ms, 1500ms, 1500ms};
    auto calls = StartCalls(client, 2);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (log.Containing("with code 33") == 0 && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
    ASSERT_EQ(log.Containing("with code 33"), 1) << "the data centre refused nothing";
    auto waiting = StartCalls(client, 3);
    calls.insert(calls.end(), std::make_move_iterator(waiting.begin()),
                 std::make_move_iterator(waiting.end()));
    RunAll(calls);
    for (auto& call : calls)
        try {
            EXPECT_TRUE(call.get());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a call failed: " << e.what();
        }
    EXPECT_EQ(log.Containing("BadMsgNotification 33 for msg #"), 1);
    EXPECT_EQ(log.Count(3, "Renewing session on DC 2..."), 1);
    EXPECT_NE(client.CurrentDcSession()->Id, oldSession);
    EXPECT_EQ(PendingAfterASettle(client), 0u);
}

struct ClockCase {
    const char* name;
    int skewSeconds;
    bool savedKey; // the client reuses a key made earlier, so no key exchange tells it the time
};

void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << "server clock " << c.skewSeconds << " s" << (c.savedKey ? ", saved key" : ", new key");
}

class ServerClockOff : public MessageFaults, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ServerClockOff, CallsAreAnsweredAndTheOffsetFollowsTheServer) {
    const ClockCase& c = GetParam();
    std::string skew = fmt::format("clock_skew:seconds={}", c.skewSeconds);
    if (c.savedKey) {
        Client& first = NewClient();
        Run(first.ConnectAsync());
        Dispose(first);
    }
    server->AddFault(skew);
    Client& client = NewClient();
    Run(client.ConnectAsync());
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    double offsetSeconds = double(client.CurrentDcSession()->ServerTimeOffset) / 1e7;
    EXPECT_NEAR(offsetSeconds, c.skewSeconds, 2.0);
    EXPECT_EQ(log.Containing("because of wrong timestamp"), 0);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
}

const ClockCase ClockCases[] = {
    {"AheadWithANewKey", 120, false},
    {"AheadWithASavedKey", 120, true},
    {"BehindWithANewKey", -120, false},
    {"BehindWithASavedKey", -120, true},
};

INSTANTIATE_TEST_SUITE_P(Skews, ServerClockOff, ::testing::ValuesIn(ClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
