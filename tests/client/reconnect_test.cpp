// Broken connections and data-centre moves while calls are in flight, against halyard-testdc: every
// call either gets its answer from the new connection or fails with a reason, and a signed-in
// account stays signed in wherever the client ends up.

#include "halyard/tl/schema/all.h"
#include "halyard/tl/schema/extensions.h"
#include "halyard/util/errors.h"
#include "halyard/util/file_stream.h"
#include "tests/client/dc_fixture.h"
#include "tests/client/requests.h"
#include "tests/client/wrapped_connection.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

using namespace Halyard;
using namespace std::chrono_literals;
using HalyardTest::DataCentreTest;
using HalyardTest::DelayedWrites;
using HalyardTest::FailingWrites;
using HalyardTest::GetConfig;
using HalyardTest::GetState;
using HalyardTest::MakeDocument;
using HalyardTest::WrappedConnections;

namespace {

constexpr int64_t BotId = 4242420001;

class Reconnection : public DataCentreTest, public testing::WithParamInterface<const char*> {};

} // namespace

// Parts in flight on the upload connection when it breaks: every part reaches the data centre on the
// next connection, and the upload ends with a file the data centre can assemble.
TEST_P(Reconnection, UploadPartsInFlightAreSentAgain) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    auto first =
        Run(client.UploadFileAsync(std::make_unique<MemoryStream>(std::vector<uint8_t>(1000, 7)), "a"));
    server->AddFault(GetParam());
    auto file = Run(
        client.UploadFileAsync(std::make_unique<MemoryStream>(std::vector<uint8_t>(3 * 524288, 9)), "b.bin"),
        40s);
    auto small = std::dynamic_pointer_cast<TL::InputFile>(file);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->parts, 3);
    EXPECT_GE(CountRequests("upload.saveFilePart"), 1 + 3);
    EXPECT_EQ(log.Containing(">Alt DC disconnected: ") +
                  log.Containing(">An exception occured in the reactor: "),
              1);
    EXPECT_TRUE(Run(MakeDocument(client, file)));
    EXPECT_TRUE(Run(MakeDocument(client, first)));
    Run(client.DisposeAsync());
}

INSTANTIATE_TEST_SUITE_P(DropOrTransportError, Reconnection,
                         testing::Values("drop:method=upload.saveFilePart,after=upload.saveFilePart",
                                         "transport_error:code=429,after=upload.saveFilePart"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 4) == "drop" ? "Drop"
                                                                                   : "TransportError";
                         });

// A connection that breaks during the sign-in of a fresh session: the sign-in goes out again on the
// new connection and succeeds; nothing asks for what only a signed-in account may.
class SignInReconnection : public Reconnection {};

TEST_P(SignInReconnection, SignInOfAFreshSessionSurvives) {
    server->AddFault(GetParam());
    Client& client = NewClient();
    auto user = Run(client.LoginBotIfNeeded(), 40s);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, BotId);
    EXPECT_EQ(client.GetSession().UserId, BotId);
    // Before the first Config the data centre's number is not known yet: "0>" or "2>".
    EXPECT_EQ(log.Containing(">An exception occured in the reactor: "), 1);
    EXPECT_EQ(log.Containing("AUTH_KEY_UNREGISTERED"), 0);
    EXPECT_EQ(CountRequests("updates.getState"), 0);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    Run(client.DisposeAsync());
}

INSTANTIATE_TEST_SUITE_P(DropOrTransportError, SignInReconnection,
                         testing::Values("drop:method=auth.importBotAuthorization",
                                         "transport_error:code=429"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 4) == "drop" ? "Drop"
                                                                                   : "TransportError";
                         });

// The update state asked for after a reconnection is only news for the handlers: when the data
// centre refuses it, the call that went out again on the new connection still gets its answer.
TEST_F(DataCentreTest, RefusedUpdateStateAfterAReconnection) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    server->AddFault("rpc_error:method=updates.getState,code=500,message=INTERNAL_FAULT");
    server->AddFault("drop:method=help.getConfig");
    EXPECT_TRUE(Run(client.Invoke(GetConfig()), 30s));
    EXPECT_EQ(CountRequests("updates.getState"), 1);
    EXPECT_EQ(log.Count(4, "2>Could not get the update state after reconnecting: INTERNAL_FAULT"), 1);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    Run(client.DisposeAsync());
}

// A write that fails on a broken connection leads to the recovery, not to the caller, even when the
// reactor has not noticed the break by itself.
TEST_F(DataCentreTest, FailedWriteReconnectsAndSendsAgain) {
    Client& client = NewClient();
    auto failWrite = std::make_shared<FailingWrites::State>(0);
    client.TcpHandler = WrappedConnections<FailingWrites>(failWrite);
    Run(client.LoginBotIfNeeded());
    int before = CountRequests("help.getConfig");
    *failWrite = 1;
    auto config = Run(client.Invoke(GetConfig()), 30s);
    ASSERT_TRUE(config);
    // initConnection of the new connection, then the call itself; the failed frame never left.
    EXPECT_EQ(CountRequests("help.getConfig"), before + 2);
    EXPECT_EQ(log.Count(5, "2>An exception occured in the reactor: "), 1);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    Run(client.DisposeAsync());
}

// USER_MIGRATE while other calls are in flight: the authorization moves along, the calls of the
// old connection go out again on the new data centre once the account is signed in there, and
// the next run starts there signed in.
TEST_F(DataCentreTest, MigrationCarriesTheAccountAndTheCallsInFlight) {
    Client& client = NewClient();
    // Longer than a reset waits for the send lock.
    auto slowWrites = std::make_shared<DelayedWrites::State>();
    client.TcpHandler = WrappedConnections<DelayedWrites>(slowWrites);
    Run(client.LoginBotIfNeeded());
    server->AddFault("migrate:method=help.getConfig,dc=4,error=USER_MIGRATE");
    auto moving = boost::asio::co_spawn(io, client.Invoke(GetConfig()), boost::asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (log.Containing("Auth_ExportAuthorization") == 0 && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
    ASSERT_EQ(log.Containing("Auth_ExportAuthorization"), 1);
    // Sent after the export, so still unanswered when the old connection goes: one is being
    // written, the other waits for the send lock.
    *slowWrites = {1500ms};
    std::vector<std::future<std::shared_ptr<TL::Updates_State>>> others;
    for (int i = 0; i < 2; ++i)
        others.push_back(boost::asio::co_spawn(io, client.Invoke(GetState()), boost::asio::use_future));
    auto wait = [&](auto& future) {
        while (future.wait_for(0s) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            io.run_one_for(10ms);
        return future.wait_for(0s) == std::future_status::ready;
    };
    ASSERT_TRUE(wait(moving)) << "the migrating call was never answered";
    EXPECT_EQ(moving.get()->this_dc, 4);
    for (auto& other : others) {
        ASSERT_TRUE(wait(other)) << "a call in flight was never answered";
        EXPECT_TRUE(other.get());
    }
    EXPECT_EQ(client.GetSession().MainDC, 4);
    EXPECT_EQ(client.CurrentDcSession()->DcID(), 4);
    EXPECT_EQ(client.CurrentDcSession()->UserId, BotId);
    EXPECT_EQ(CountRequests("auth.exportAuthorization", 2), 1);
    EXPECT_EQ(CountRequests("auth.importAuthorization", 4), 1);
    EXPECT_EQ(CountRequests("updates.getState", 4), 2);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    Run(client.DisposeAsync());

    Client& next = NewClient();
    auto user = Run(next.LoginBotIfNeeded());
    EXPECT_EQ(user->id, BotId);
    EXPECT_EQ(next.CurrentDcSession()->DcID(), 4);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    EXPECT_EQ(CountRequests("users.getUsers", 4), 1);
    Run(next.DisposeAsync());
}

// A reset while the migration imports the authorization on its new connection: nothing follows
// that reset up any more (the migration connected already), so the call ends instead of waiting
// for an answer that cannot come.
TEST_F(DataCentreTest, ResetDuringTheMigrationsImportEndsTheCall) {
    Client& client = NewClient();
    auto slowWrites = std::make_shared<DelayedWrites::State>();
    client.TcpHandler = WrappedConnections<DelayedWrites>(slowWrites);
    Run(client.LoginBotIfNeeded());
    server->AddFault("migrate:method=help.getConfig,dc=4,error=USER_MIGRATE");
    auto moving = boost::asio::co_spawn(io, client.Invoke(GetConfig()), boost::asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (log.Containing("Auth_ExportAuthorization") == 0 && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
    ASSERT_EQ(log.Containing("Auth_ExportAuthorization"), 1);
    // Every write from here on is slow, so the import's is still under way when the reset comes.
    *slowWrites = DelayedWrites::State(60, 300ms);
    while (log.Containing("Auth_ImportAuthorization") == 0 && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
    ASSERT_EQ(log.Containing("Auth_ImportAuthorization"), 1);
    auto reset = boost::asio::co_spawn(io, client.ResetAsync(), boost::asio::use_future);
    auto bound = std::chrono::steady_clock::now() + 10s;
    while ((moving.wait_for(0s) != std::future_status::ready ||
            reset.wait_for(0s) != std::future_status::ready) &&
           std::chrono::steady_clock::now() < bound)
        io.run_one_for(10ms);
    ASSERT_EQ(reset.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(moving.wait_for(0s), std::future_status::ready)
        << "the migrating call still waits after the reset";
    try {
        moving.get();
        ADD_FAILURE() << "the call was answered although its import was cut off";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    *slowWrites = {};
    // The client is usable again: the next call connects to the new data centre.
    auto config = Run(client.Invoke(GetConfig()));
    EXPECT_EQ(config->this_dc, 4);
    Run(client.DisposeAsync());
}

// A secondary client does not move: the migration reaches its caller, and the session's main data
// centre stays where the main client is.
TEST_F(DataCentreTest, SecondaryClientReportsAMigration) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    Client* media = Run(client.GetClientForDC(-2));
    ASSERT_NE(media, &client);
    server->AddFault("migrate:method=help.getConfig,dc=4,error=USER_MIGRATE");
    try {
        Run(media->Invoke(GetConfig()));
        ADD_FAILURE() << "the secondary client moved";
    } catch (const RpcException& e) {
        EXPECT_EQ(e.ErrorCode, 303);
        EXPECT_EQ(e.Parameter, 4);
        EXPECT_STREQ(e.what(), "USER_MIGRATE_X");
    }
    EXPECT_EQ(client.GetSession().MainDC, 2);
    EXPECT_TRUE(client.IsMainDC());
    EXPECT_EQ(media->CurrentDcSession()->DcID(), 2);
    EXPECT_TRUE(Run(media->Invoke(GetConfig())));
    Run(client.DisposeAsync());
}

// The media side's log lines are told apart from the main connection's: "-2>" beside "2>".
TEST_F(DataCentreTest, MediaSideLogLinesHaveTheirOwnPrefix) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    Client* media = Run(client.GetClientForDC(-2));
    ASSERT_NE(media, &client);
    int mainSends = log.Count(1, "2>Sending ");
    EXPECT_TRUE(Run(media->Invoke(GetConfig())));
    EXPECT_GE(log.Count(1, "-2>Sending "), 1);
    EXPECT_GE(log.Count(1, "-2>Receiving "), 1);
    EXPECT_EQ(log.Count(1, "2>Sending "), mainSends);
    Run(client.DisposeAsync());
    EXPECT_EQ(log.Count(2, "2>Disposing the client"), 1);
    EXPECT_EQ(log.Count(2, "-2>Disposing the client"), 1);
}

// Accepts connections and closes each after the transport header, as a server that refuses the
// client does.
boost::asio::awaitable<void> AcceptAndClose(boost::asio::ip::tcp::acceptor& acceptor) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
        std::array<uint8_t, 64> header{};
        co_await boost::asio::async_read(socket, boost::asio::buffer(header), boost::asio::use_awaitable);
        socket.close();
    }
}

// Clients on the same io_context as a connected one whose connection cannot be made: each attempt
// fails with a reason, the disposal after it completes, and the connected client keeps working.
TEST_F(DataCentreTest, FailedConnectBesideAConnectedClient) {
    Client& first = NewClient();
    Run(first.LoginBotIfNeeded());
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::co_spawn(io, AcceptAndClose(acceptor), boost::asio::detached);
    auto config = Config();
    struct Case {
        const char* name;
        const char* key;
        std::string value;
    } cases[] = {
        {"refused", "server_address", "127.0.0.1:1"},
        {"closed", "server_address", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())},
        {"wrong api_id", "api_id", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = c.key, value = c.value, session = config("session_pathname").value() + c.name;
        auto settings = [config, key, value, session](const std::string& k) -> std::optional<std::string> {
            if (k == key)
                return value;
            if (k == "session_pathname")
                return session;
            return config(k);
        };
        clients.push_back(std::make_unique<Client>(io.get_executor(), settings));
        Client& other = *clients.back();
        other.ReconnectCycle = 1; // a broken connection gives up at once
        EXPECT_ANY_THROW(Run(other.ConnectAsync(), 20s));
        // The failure stays until a reset; no new attempt is made.
        EXPECT_ANY_THROW(Run(other.ConnectAsync(), 20s));
        Run(other.DisposeAsync(), 20s);
        EXPECT_EQ(other.PendingRequestCount(), 0u);
        EXPECT_TRUE(Run(first.Invoke(GetConfig())));
    }
    Run(first.DisposeAsync());
}

// Accepts connections and keeps them open without a word, as a server that hangs does.
boost::asio::awaitable<void> AcceptAndKeepSilent(boost::asio::ip::tcp::acceptor& acceptor,
                                                 std::vector<boost::asio::ip::tcp::socket>& kept) {
    for (;;)
        kept.push_back(co_await acceptor.async_accept(boost::asio::use_awaitable));
}

// A connection attempt that gets no answer waits (up to the set-up deadline), but disposing the
// client ends it at once: the waiting connect fails with the disposal and the disposal completes.
TEST_F(DataCentreTest, DisposalEndsAConnectThatGetsNoAnswer) {
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::vector<boost::asio::ip::tcp::socket> kept;
    boost::asio::co_spawn(io, AcceptAndKeepSilent(acceptor, kept), boost::asio::detached);
    auto config = Config();
    std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    clients.push_back(std::make_unique<Client>(
        io.get_executor(), [config, address](const std::string& key) -> std::optional<std::string> {
            return key == "server_address" ? std::optional<std::string>(address) : config(key);
        }));
    Client& client = *clients.back();
    auto connecting = boost::asio::co_spawn(io, client.ConnectAsync(), boost::asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
    ASSERT_EQ(connecting.wait_for(0s), std::future_status::timeout);
    Run(client.DisposeAsync(), 10s);
    deadline = std::chrono::steady_clock::now() + 10s;
    while (connecting.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
    ASSERT_EQ(connecting.wait_for(0s), std::future_status::ready) << "the connect outlived the disposal";
    EXPECT_THROW(connecting.get(), ObjectDisposedError);
}

// Dispose() of a client whose io_context has stopped runs the disposal itself; on the context's
// own thread it fails at once instead of waiting for itself.
TEST_F(DataCentreTest, BlockingDisposeWithoutARunningContext) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    std::string failure;
    Run([&]() -> boost::asio::awaitable<void> {
        try {
            client.Dispose();
        } catch (const HalyardException& e) {
            failure = e.what();
        }
        co_return;
    }());
    EXPECT_EQ(failure, "Dispose() cannot wait on the client's own executor; await DisposeAsync() there");
    EXPECT_NE(client.GetSession().Store(), nullptr);
    io.stop();
    client.Dispose();
    EXPECT_EQ(log.Count(2, "2>Disposing the client"), 1);
    EXPECT_EQ(client.GetSession().Store(), nullptr); // the main client closed the session file
}

// The first connection breaks during its set-up, in the key exchange or on initConnection (the
// data centre does not know the key yet): the recovery's set-up is the only one that goes on; the
// interrupted one sends nothing again and its caller gets the new connection.
class FirstConnectBreaks : public DataCentreTest, public testing::WithParamInterface<const char*> {};

TEST_P(FirstConnectBreaks, OneSetUpGoesOn) {
    server->AddFault(GetParam());
    Client& client = NewClient();
    Run(client.ConnectAsync(), 30s);
    // Whatever the interrupted set-up still had to do would follow the recovery's.
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;)
        io.run_one_for(10ms);
    // Before the first Config the data centre's number is not known yet: "0>" or "2>".
    EXPECT_EQ(log.Containing(">An exception occured in the reactor: "), 1);
    EXPECT_EQ(log.Count(2, "Connected to DC 2..."), 1);
    EXPECT_EQ(CountRequests("help.getConfig"), 1);
    // A key-exchange request sent again on the new connection would go encrypted and be refused.
    EXPECT_EQ(log.Containing("BadMsgNotification"), 0);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    EXPECT_EQ(CountRequests("help.getConfig"), 2);
    Run(client.DisposeAsync());
}

INSTANTIATE_TEST_SUITE_P(KeyExchangeOrInitConnection, FirstConnectBreaks,
                         testing::Values("drop:frames=1", "transport_error:code=429"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 4) == "drop"
                                        ? "DropInTheKeyExchange"
                                        : "TransportErrorOnInitConnection";
                         });

// The fixture of a case that failed on its way: its client is still connected, with a secondary
// client and a call waiting for a recovery, when the fixture goes. Nothing of theirs may
// outlive the io_context it belongs to (run under the asan preset to see a use after free).
class AbandonedCase : public DataCentreTest {
public:
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End() { TearDown(); }
    void Leave() {
        Client& client = NewClient();
        Run(client.LoginBotIfNeeded());
        ASSERT_NE(Run(client.GetClientForDC(-2)), &client);
        server->AddFault("drop:method=help.getConfig");
        pending = boost::asio::co_spawn(io, client.Invoke(GetConfig()), boost::asio::use_future);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (log.Containing(">An exception occured in the reactor: ") == 0 &&
               std::chrono::steady_clock::now() < deadline)
            io.run_one_for(10ms);
        ASSERT_EQ(log.Containing(">An exception occured in the reactor: "), 1);
    }
    std::future<std::shared_ptr<TL::Config>> pending;
};

TEST(DataCentreFixture, UndisposedClientsWithWorkInFlightGoCleanly) {
    auto abandoned = std::make_unique<AbandonedCase>();
    abandoned->Begin();
    abandoned->Leave();
    abandoned->End();
    // The disposal at the end answered the waiting call rather than leaving it to the destruction.
    ASSERT_EQ(abandoned->pending.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(abandoned->pending.get(), ObjectDisposedError);
    abandoned.reset();
}

// A recovery whose new connection cannot be opened fails the call in flight and the calls made
// meanwhile; later calls fail at once instead of waiting for a connection nobody opens, until a
// reset lets the client connect again.
TEST_F(DataCentreTest, RecoveryThatCannotConnectFailsTheCalls) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    auto refuse = std::make_shared<bool>(true);
    client.TcpHandler = [refuse](std::string host,
                                 int port) -> boost::asio::awaitable<std::unique_ptr<TcpConnection>> {
        if (*refuse)
            throw boost::system::system_error(boost::asio::error::connection_refused);
        co_return co_await DefaultTcpHandler(std::move(host), port);
    };
    server->AddFault("drop:method=help.getConfig");
    // The first call breaks the connection; the second is made while the recovery waits to connect.
    auto outcome = [&client]() -> boost::asio::awaitable<std::string> {
        try {
            co_await client.Invoke(GetConfig());
            co_return "answered";
        } catch (const std::exception& e) {
            co_return e.what();
        }
    };
    auto both = [&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
        auto first = boost::asio::co_spawn(io, outcome(), boost::asio::use_awaitable);
        co_await DelayAsync(500ms);
        std::string second = co_await outcome();
        co_return std::make_pair(co_await std::move(first), second);
    };
    auto [first, during] = Run(both(), 30s);
    EXPECT_NE(first, "answered");
    EXPECT_NE(during, "answered");
    EXPECT_EQ(client.PendingRequestCount(), 0u);

    *refuse = false;
    std::string later = Run(outcome(), 10s);
    EXPECT_EQ(later.rfind("The connection to Telegram failed: ", 0), 0u) << later;

    Run(client.ResetAsync());
    Run(client.LoginBotIfNeeded());
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    Run(client.DisposeAsync());
}
