// The waits inside a call belong to its client: a reset by the program ends them with
// operation_aborted and nothing is sent again; a disposal ends them with ObjectDisposedError, and
// the client may be destroyed at once while its executor runs on.

#include "halyard/util/async.h"
#include "halyard/util/errors.h"
#include "halyard/util/file_stream.h"
#include "tests/client/dc_fixture.h"
#include "tests/client/requests.h"

#include <boost/asio/error.hpp>

using namespace Halyard;
using namespace std::chrono_literals;
using HalyardTest::DataCentreTest;
using HalyardTest::GetConfig;

namespace {

class CallWaits : public DataCentreTest {
protected:
    // Runs the loop until `done` holds (or a generous bound passes).
    template <typename Pred> void RunUntil(Pred done, std::chrono::seconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(10ms);
        ASSERT_TRUE(done()) << "the condition never came true";
    }
    // The call's failure as "aborted", "disposed" or what else it was; "answered" for none.
    template <typename T> static std::string Outcome(std::future<T>& call) {
        try {
            call.get();
            return "answered";
        } catch (const ObjectDisposedError&) {
            return "disposed";
        } catch (const boost::system::system_error& e) {
            return e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what();
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    std::future<TL::Value> StartCall(Client& client) {
        return boost::asio::co_spawn(io, client.Invoke(TL::MethodPtr(GetConfig())), boost::asio::use_future);
    }
    static bool Ready(std::future<TL::Value>& call) { return call.wait_for(0s) == std::future_status::ready; }
};

} // namespace

// Disposed during a flood wait it would wait out, then destroyed while the loop runs on: the call
// ends with the disposal at once, not after the wait, and touches nothing of the gone client.
TEST_F(CallWaits, DisposalEndsAFloodWaitAndTheClientMayGo) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    server->AddFault("flood_wait:method=help.getConfig,seconds=3");
    auto call = StartCall(client);
    RunUntil([&] { return CountRequests("help.getConfig") >= 2; }); // initConnection's, then the call's
    Run(client.DisposeAsync());
    clients.clear();
    auto disposedAt = std::chrono::steady_clock::now();
    RunUntil([&] { return Ready(call); });
    EXPECT_LT(std::chrono::steady_clock::now() - disposedAt, 2s);
    EXPECT_EQ(Outcome(call), "disposed");
    // The wait would have ended now; nothing of the client runs then.
    auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until)
        io.run_one_for(50ms);
    EXPECT_EQ(CountRequests("help.getConfig"), 2);
}

// A reset during such a wait ends the call; it is not sent again when the wait would have ended.
TEST_F(CallWaits, ResetEndsAFloodWait) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    server->AddFault("flood_wait:method=help.getConfig,seconds=2");
    auto call = StartCall(client);
    RunUntil([&] { return CountRequests("help.getConfig") >= 2; });
    Run(client.ResetAsync());
    RunUntil([&] { return Ready(call); });
    EXPECT_EQ(Outcome(call), "aborted");
    Run(DelayAsync(2500ms));
    EXPECT_EQ(CountRequests("help.getConfig"), 2);
    // The client is usable again: the next call connects anew.
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    Dispose(client);
}

// A reset while the call waits for the connection to be made again ends it too, and the recovery
// under way with it: no new connection sends it again.
TEST_F(CallWaits, ResetEndsTheWaitForAReconnection) {
    Client& client = NewClient();
    client.ReconnectDelay = 3s;
    Run(client.LoginBotIfNeeded());
    server->AddFault("drop:method=help.getConfig");
    auto call = StartCall(client);
    RunUntil([&] { return log.Containing(">An exception occured in the reactor: ") == 1; });
    int sent = CountRequests("help.getConfig");
    Run(client.ResetAsync());
    RunUntil([&] { return Ready(call); });
    EXPECT_EQ(Outcome(call), "aborted");
    Run(DelayAsync(3500ms));
    EXPECT_EQ(CountRequests("help.getConfig"), sent);
    EXPECT_EQ(log.Containing("Connected to "), 1);
    Dispose(client);
}

// Settings reach the upload's own client: with FloodWaitLimit 0 a flood wait on a part is the
// caller's to handle, not waited out there.
TEST_F(CallWaits, SecondaryClientsTakeEverySetting) {
    Client& client = NewClient();
    client.FloodWaitLimit = 0;
    Run(client.LoginBotIfNeeded());
    server->AddFault("flood_wait:method=upload.saveFilePart,seconds=1");
    try {
        Run(client.UploadFileAsync(std::make_unique<MemoryStream>(std::vector<uint8_t>(1000, 1)), "a.bin"));
        ADD_FAILURE() << "the flood wait was waited out";
    } catch (const RpcException& e) {
        EXPECT_EQ(e.ErrorCode, 420);
        EXPECT_STREQ(e.what(), "FLOOD_WAIT_X");
    }
    Dispose(client);
}

// The reconnection cycle counts the connections tried for one break: breaks far apart, each
// mended, never add up to a failure.
TEST_F(CallWaits, ReconnectCycleCountsPerBreak) {
    Client& client = NewClient();
    client.ReconnectCycle = 2;
    client.ReconnectDelay = 100ms;
    Run(client.LoginBotIfNeeded());
    for (int round = 0; round < 3; ++round) {
        server->AddFault("drop:method=help.getConfig");
        EXPECT_TRUE(Run(client.Invoke(GetConfig()), 30s)) << "round " << round;
    }
    EXPECT_EQ(log.Containing(">An exception occured in the reactor: "), 3);
    Dispose(client);
}
