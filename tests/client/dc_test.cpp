// The client against halyard-testdc on loopback, started in-process by each test.

#include "client/client.h"
#include "session/session_stream.h"
#include "testdc/server.h"
#include "tl/schema/all.h"
#include "util/errors.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

using namespace Halyard;
using namespace std::chrono_literals;

namespace {

struct LogCapture {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    LogCapture() {
        Helpers::SetLog([this](int level, std::string_view text) {
            std::lock_guard lock(mutex);
            lines.emplace_back(level, std::string(text));
            if (std::getenv("HALYARD_TEST_LOG"))
                std::fprintf(stderr, "[%d] %.*s\n", level, int(text.size()), text.data());
        });
    }
    ~LogCapture() { Helpers::SetLog(Helpers::DefaultLogger); }
    int Count(int level, std::string_view prefix) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& [l, t] : lines)
            if (l == level && t.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }
    bool Contains(std::string_view part) {
        std::lock_guard lock(mutex);
        for (auto& [l, t] : lines)
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
};

class DcTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("halyard-client-" + std::to_string(std::random_device{}()) + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        StartServer({});
    }
    void TearDown() override {
        // Background coroutines of undisposed clients are destroyed with the io_context, which
        // goes before the clients they point to.
        io.stop();
    }
    ~DcTest() override {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void StartServer(std::vector<HalyardTestDC::Fault> faults) {
        HalyardTestDC::ServerOptions options;
        options.stateDir = dir / "dc";
        options.faults = std::move(faults);
        options.ipv6 = false;
        server = std::make_unique<HalyardTestDC::Server>(options);
        server->Start();
        ::setenv("HALYARD_SERVER_KEYS", server->PublicKeysPath().c_str(), 1);
    }

    ConfigCallback Config(std::string address = {}) {
        std::string serverAddress = address.empty() ? server->ServerAddress() : address;
        std::string sessionPath = (dir / "test.session").string();
        return [serverAddress, sessionPath](const std::string& key) -> std::optional<std::string> {
            if (key == "api_id")
                return std::to_string(HalyardTestDC::DefaultCredentials::ApiId);
            if (key == "api_hash")
                return HalyardTestDC::DefaultCredentials::ApiHash;
            if (key == "bot_token")
                return HalyardTestDC::DefaultCredentials::BotToken;
            if (key == "server_address")
                return serverAddress;
            if (key == "session_pathname")
                return sessionPath;
            return std::nullopt;
        };
    }

    Client& NewClient(std::string address = {}) {
        clients.push_back(std::make_unique<Client>(io.get_executor(), Config(address)));
        return *clients.back();
    }

    // Runs the operation on the clients' io_context until it finishes.
    template <typename T> T Run(boost::asio::awaitable<T> op, std::chrono::seconds limit = 60s) {
        auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (future.wait_for(0s) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("operation did not finish in time");
            io.run_one_for(50ms);
        }
        return future.get();
    }

    void Dispose(Client& client) { Run(client.DisposeAsync()); }

    int CountRequests(const std::string& method) {
        int n = 0;
        for (const auto& r : server->Requests())
            if (r.method == method)
                ++n;
        return n;
    }

    LogCapture log;
    std::filesystem::path dir;
    std::unique_ptr<HalyardTestDC::Server> server;
    std::vector<std::unique_ptr<Client>> clients;
    boost::asio::io_context io;
};

std::shared_ptr<TL::IMethod<std::shared_ptr<TL::Config>>> GetConfig() {
    return std::make_shared<TL::Methods::Help_GetConfig>();
}

} // namespace

TEST_F(DcTest, FreshKeyExchangeInitConnectionAndStoredConfig) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    EXPECT_NE(client.CurrentDcSession()->AuthKeyId, 0);
    ASSERT_TRUE(client.LastConfig());
    EXPECT_EQ(client.LastConfig()->this_dc, 2);
    EXPECT_EQ(client.GetSession().MainDC, 2);
    ASSERT_TRUE(client.GetSession().DcOptions);
    EXPECT_FALSE(client.GetSession().DcOptions->empty());
    EXPECT_EQ(client.CurrentDcSession()->Layer, 203);
    EXPECT_TRUE(client.CurrentDcSession()->DataCenter);
    EXPECT_EQ(log.Count(2, "Connected to DC 2..."), 1);
    EXPECT_EQ(CountRequests("help.getConfig"), 1);
    Dispose(client);
}

TEST_F(DcTest, SecondClientReusesTheSavedKey) {
    Client& first = NewClient();
    Run(first.ConnectAsync());
    auto key = first.CurrentDcSession()->AuthKey;
    Dispose(first);
    Client& second = NewClient();
    EXPECT_EQ(second.GetSession().MainDC, 2);
    EXPECT_EQ(second.GetSession().DCSessions.size(), 1u);
    EXPECT_EQ(second.CurrentDcSession()->AuthKey, key);
    Run(second.ConnectAsync());
    EXPECT_EQ(second.CurrentDcSession()->AuthKey, key);
    EXPECT_EQ(log.Count(2, "2>new authorization key"), 1);
    Dispose(second);
}

TEST_F(DcTest, FloodWaitWithinLimitIsRetriedAboveFails) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    client.FloodWaitLimit = 2;
    server->AddFault("flood_wait:method=help.getConfig,seconds=1");
    auto start = std::chrono::steady_clock::now();
    auto config = Run(client.Invoke(GetConfig()));
    EXPECT_TRUE(config);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    server->AddFault("flood_wait:method=help.getConfig,seconds=3");
    try {
        Run(client.Invoke(GetConfig()));
        ADD_FAILURE() << "no flood wait failure";
    } catch (const Halyard::RpcException& e) {
        EXPECT_EQ(e.ErrorCode, 420);
        EXPECT_EQ(e.Parameter, 3);
        EXPECT_STREQ(e.what(), "FLOOD_WAIT_X");
    }
    Dispose(client);
}

TEST_F(DcTest, UserMigrateMovesTheMainDataCentre) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    server->AddFault("migrate:method=help.getConfig,dc=4,error=USER_MIGRATE");
    auto config = Run(client.Invoke(GetConfig()));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->this_dc, 4);
    EXPECT_EQ(client.GetSession().MainDC, 4);
    EXPECT_EQ(client.CurrentDcSession()->DcID(), 4);
    EXPECT_TRUE(client.IsMainDC());
    Dispose(client);
}

TEST_F(DcTest, FileMigrateFailsWithItsParameter) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    server->AddFault("migrate:method=help.getConfig,dc=4,error=FILE_MIGRATE");
    try {
        Run(client.Invoke(GetConfig()));
        ADD_FAILURE();
    } catch (const Halyard::RpcException& e) {
        EXPECT_EQ(e.ErrorCode, 303);
        EXPECT_EQ(e.Parameter, 4);
        EXPECT_STREQ(e.what(), "FILE_MIGRATE_X");
    }
    EXPECT_EQ(client.GetSession().MainDC, 2);
    Dispose(client);
}

TEST_F(DcTest, TimeoutIsRetriedOnce) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    server->AddFault("rpc_error:method=help.getConfig,code=-503,message=Timeout");
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    server->AddFault("rpc_error:method=help.getConfig,code=-503,message=Timeout,times=2");
    try {
        Run(client.Invoke(GetConfig()));
        ADD_FAILURE();
    } catch (const Halyard::RpcException& e) {
        EXPECT_EQ(e.ErrorCode, -503);
    }
    Dispose(client);
}

TEST_F(DcTest, BadServerSaltResendsUnderANewIdentifier) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    int64_t saltBefore = client.CurrentDcSession()->Salt;
    int callsBefore = CountRequests("help.getConfig");
    server->AddFault("bad_server_salt");
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    // The refused message is not a request to the server; its resend is, once.
    EXPECT_EQ(CountRequests("help.getConfig"), callsBefore + 1);
    EXPECT_EQ(client.CurrentDcSession()->OldSalt, saltBefore);
    EXPECT_EQ(client.CurrentDcSession()->Salt, server->CurrentSalt(2, client.CurrentDcSession()->AuthKeyId));
    EXPECT_EQ(log.Count(2, "BadMsgNotification 48 for msg #"), 1);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    Dispose(client);
}

TEST_F(DcTest, BadMsgNotification16CorrectsTheClock) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    server->AddFault("bad_msg:code=16");
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    EXPECT_EQ(log.Count(4, "BadMsgNotification 16 for msg #"), 1);
    EXPECT_TRUE(log.Contains("Time offset: "));
    Dispose(client);
}

TEST_F(DcTest, AuthKeyNotFoundTransportError) {
    Client& client = NewClient();
    client.ReconnectCycle = 1; // give up at the first failure
    Run(client.ConnectAsync());
    server->AddFault("transport_error:code=404");
    try {
        Run(client.Invoke(GetConfig()));
        ADD_FAILURE();
    } catch (const Halyard::RpcException& e) {
        EXPECT_EQ(e.ErrorCode, 404);
        EXPECT_STREQ(e.what(), "Auth key not found");
    }
    Dispose(client);
}

TEST_F(DcTest, DISABLED_DroppedConnectionResendsRequestsInFlight) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    server->AddFault("drop:method=help.getConfig");
    auto config = Run(client.Invoke(GetConfig()), 30s);
    EXPECT_TRUE(config);
    EXPECT_EQ(CountRequests("help.getConfig"), 3); // initConnection, the dropped call, its resend
    EXPECT_EQ(log.Count(5, "2>An exception occured in the reactor: "), 1);
    Dispose(client);
}

TEST_F(DcTest, FallbackToTheDefaultEndpointWhenTheStoredOneRefuses) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    Dispose(client);
    // The stored data centre now points at a port nobody listens on.
    Client& second = NewClient();
    second.CurrentDcSession()->DataCenter->port = 1;
    Run(second.ConnectAsync());
    EXPECT_EQ(log.Count(4, "SocketException ConnectionRefused"), 1);
    EXPECT_EQ(second.LastConfig()->this_dc, 2);
    Dispose(second);
}

TEST_F(DcTest, MediaOnlyClientForTheSameDataCentre) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    Client* media = Run(client.GetClientForDC(-2));
    ASSERT_NE(media, &client);
    EXPECT_FALSE(media->IsMainDC());
    EXPECT_EQ(media->CurrentDcSession()->AuthKey, client.CurrentDcSession()->AuthKey);
    EXPECT_TRUE(Run(media->Invoke(GetConfig())));
    // Another data centre needs the authorization carried over.
    Client* dc4 = Run(client.GetClientForDC(4));
    EXPECT_EQ(dc4->CurrentDcSession()->UserId, client.GetSession().UserId);
    EXPECT_EQ(CountRequests("auth.exportAuthorization"), 1);
    EXPECT_EQ(CountRequests("auth.importAuthorization"), 1);
    Dispose(client);
}

TEST_F(DcTest, DISABLED_KeepAlivePingsWithAShortInterval) {
    Client& client = NewClient();
    client.KeepAliveInterval = 1;
    Run(client.ConnectAsync());
    Run(DelayAsync(2500ms));
    EXPECT_GE(CountRequests("ping_delay_disconnect"), 2);
    Dispose(client);
}

TEST_F(DcTest, DISABLED_DisposalFailsWaitingRequestsAndLaterCalls) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    Run(client.ResetAsync());
    // After a reset the next connection is a new one.
    Run(client.ConnectAsync());
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    Dispose(client);
    EXPECT_THROW(Run(client.Invoke(GetConfig())), std::logic_error);
}

TEST_F(DcTest, ThrowingUpdateHandlerLogsOneLine) {
    Client& client = NewClient();
    client.OnOtherObject = [](TL::ObjectPtr) -> boost::asio::awaitable<void> {
        throw std::runtime_error("handler failed");
        co_return;
    };
    Run(client.LoginBotIfNeeded()); // the signed-in user is raised as an update
    Run(DelayAsync(100ms));
    EXPECT_EQ(log.Count(4, "OnUpdates(User) raised "), 1);
    Dispose(client);
}

TEST_F(DcTest, BotLoginIsReusedByTheNextRun) {
    Client& first = NewClient();
    auto user = Run(first.LoginBotIfNeeded());
    ASSERT_TRUE(user);
    Dispose(first);
    Client& second = NewClient();
    Run(second.LoginBotIfNeeded());
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    EXPECT_EQ(CountRequests("users.getUsers"), 1);
    Dispose(second);
}
