// Temporary keys (perfect forward secrecy) against halyard-testdc: with the setting on, everything
// after the binding goes under a temporary key bound to the permanent one, the media side binds its
// own, and a temporary key the data centre forgot or let expire is made again and bound without a
// call failing; with the setting off, nothing changes.

#include "halyard/util/async.h"
#include "halyard/util/file_stream.h"
#include "tests/client/requests.h"
#include "tests/client/temp_keys_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

using namespace Halyard;
using namespace std::chrono_literals;

namespace {

class TempKeys : public HalyardTest::TempKeyTest {};

struct KeyCase {
    const char* name;
    bool temporaryKeys;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyKinds : public TempKeys, public ::testing::WithParamInterface<KeyCase> {};

// Sign-in, a call, an upload through the media side and the document made of it: every packet the
// data centre opened came under a key of the setting's kind.
TEST_P(KeyKinds, EveryMessageGoesUnderTheKeyTheSettingAsksFor) {
    bool pfs = GetParam().temporaryKeys;
    Client& client = NewClient();
    client.TemporaryKeys = pfs;
    client.UploadPartSize = 65536;
    ASSERT_EQ(Run(client.LoginBotIfNeeded())->id, BotId);
    EXPECT_EQ(SelfId(client), BotId);
    auto file = Run(client.UploadFileAsync(
        std::make_unique<MemoryStream>(std::vector<uint8_t>(3 * 65536 + 7, 5)), "package.bin"));
    EXPECT_TRUE(Run(HalyardTest::MakeDocument(client, file)));

    EXPECT_GT(server->PacketsUnder(pfs), 0u);
    EXPECT_EQ(server->PacketsUnder(!pfs), 0u);
    EXPECT_EQ(RequestsNotUnder(pfs ? "temporary" : "permanent"), 0);
    EXPECT_GE(CountRequests("upload.saveFilePart"), 4);
    auto dc = client.CurrentDcSession();
    if (pfs) {
        // The main side and the media side each bound their own key to the one permanent key.
        EXPECT_EQ(Bindings(), 2);
        EXPECT_EQ(server->Requests().front().method, "auth.bindTempAuthKey");
        ASSERT_TRUE(dc->TempKey);
        EXPECT_TRUE(dc->TempKey->Bound);
        EXPECT_NE(dc->TempKey->Id, dc->AuthKeyId);
        auto media = client.GetSession().DCSessions.find(-2);
        ASSERT_NE(media, client.GetSession().DCSessions.end());
        ASSERT_TRUE(media->second->TempKey);
        EXPECT_NE(media->second->TempKey->Id, dc->TempKey->Id);
        EXPECT_EQ(media->second->AuthKeyId, dc->AuthKeyId);
    } else {
        EXPECT_EQ(Bindings(), 0);
        EXPECT_FALSE(dc->TempKey);
    }
    Dispose(client);
}

INSTANTIATE_TEST_SUITE_P(Settings, KeyKinds,
                         ::testing::Values(KeyCase{"TemporaryKeys", true},
                                           KeyCase{"PermanentKeyOnly", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A temporary key is never written to the session file: the next run makes and binds its own on
// the permanent key it finds there, still signed in.
TEST_F(TempKeys, NextRunBindsANewKeyToTheStoredPermanentKey) {
    Client& first = PfsClient();
    ASSERT_EQ(Run(first.LoginBotIfNeeded())->id, BotId);
    int64_t permanent = first.CurrentDcSession()->AuthKeyId;
    int64_t temporary = first.CurrentDcSession()->TempKey->Id;
    Dispose(first);

    Client& second = PfsClient();
    ASSERT_FALSE(second.CurrentDcSession()->TempKey);
    EXPECT_EQ(Run(second.LoginBotIfNeeded())->id, BotId);
    EXPECT_EQ(second.CurrentDcSession()->AuthKeyId, permanent);
    ASSERT_TRUE(second.CurrentDcSession()->TempKey);
    EXPECT_NE(second.CurrentDcSession()->TempKey->Id, temporary);
    EXPECT_EQ(Bindings(), 2);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    EXPECT_EQ(server->PacketsUnder(false), 0u);
    Dispose(second);
}

struct LossCase {
    const char* name;
    int serverLifetime;             // 0: the data centre keeps the key as long as asked
    const char* fault;              // struck once the client is signed in
    std::chrono::milliseconds wait; // before the next call
};
void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class TemporaryKeyLoss : public TempKeys, public ::testing::WithParamInterface<LossCase> {};

// The data centre drops the temporary key (a -404 on it) or lets it expire before the client
// thought it would: the next call gets a new key made and bound on the same permanent key, and
// succeeds still signed in.
TEST_P(TemporaryKeyLoss, NewKeyIsMadeAndBoundAndTheCallSucceeds) {
    const LossCase& c = GetParam();
    StartWithTempKeyLifetime(c.serverLifetime);
    Client& client = PfsClient();
    ASSERT_EQ(Run(client.LoginBotIfNeeded())->id, BotId);
    auto dc = client.CurrentDcSession();
    int64_t permanent = dc->AuthKeyId;
    int64_t lost = dc->TempKey->Id;
    int bindings = Bindings();
    if (*c.fault)
        server->AddFault(c.fault);
    std::this_thread::sleep_for(c.wait);

    EXPECT_EQ(SelfId(client), BotId);
    EXPECT_EQ(Bindings(), bindings + 1);
    ASSERT_TRUE(dc->TempKey);
    EXPECT_NE(dc->TempKey->Id, lost);
    EXPECT_TRUE(dc->TempKey->Bound);
    EXPECT_EQ(dc->AuthKeyId, permanent);
    EXPECT_EQ(log.Containing("no longer knows the temporary key"), 1);
    // The permanent key stayed: no new one was made, nothing was signed in again.
    EXPECT_EQ(log.Containing("new authorization key"), 1);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    EXPECT_EQ(server->PacketsUnder(false), 0u);
    Dispose(client);
}

INSTANTIATE_TEST_SUITE_P(Losses, TemporaryKeyLoss,
                         ::testing::Values(LossCase{"ForgottenKey", 0, "forget_key", 0ms},
                                           LossCase{"TransportError404", 0, "transport_error:code=404", 0ms},
                                           LossCase{"ExpiredOnTheServerFirst", 2, "", 3500ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A key lost as fast as it is made is not made again and again: the call fails saying so.
TEST_F(TempKeys, KeysLostOneAfterAnotherFailTheCall) {
    Client& client = PfsClient();
    client.ReconnectCycle = 2;
    ASSERT_EQ(Run(client.LoginBotIfNeeded())->id, BotId);
    server->AddFault("forget_key:times=10");
    try {
        SelfId(client);
        FAIL() << "the call succeeded";
    } catch (const HalyardException& e) {
        EXPECT_NE(std::string(e.what()).find("temporary keys in a row"), std::string::npos) << e.what();
    }
    EXPECT_LE(Bindings(), 4);
    Dispose(client);
}

// What a call ended with: its failure's text, or "" when it succeeded. `connecting`: the call
// that connects; else one made once the temporary key is being made, which waits for it.
boost::asio::awaitable<std::string> CallOutcome(Client& client, bool connecting) {
    try {
        if (connecting)
            co_await client.ConnectAsync();
        else
            while (!client.CurrentDcSession()->MakingTempKey)
                co_await DelayAsync(1ms);
        co_await HalyardTest::SelfId(client);
        co_return "";
    } catch (const std::exception& e) {
        co_return e.what();
    }
}

// Keys lost until the client gives up: the call that connects and one that came meanwhile, waiting
// for the key, both fail with the reason instead of waiting for a key nobody makes; the next call
// connects again and is answered.
TEST_F(TempKeys, GivingUpOnLostKeysEndsTheWaitingCallsAndTheNextOneConnectsAgain) {
    Client& client = PfsClient();
    client.ReconnectCycle = 2;
    client.ReconnectDelay = 0ms;
    server->AddFault("transport_error:code=404,times=3");
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = Run(CallOutcome(client, true) && CallOutcome(client, false), 30s);
    EXPECT_NE(a.find("temporary keys in a row"), std::string::npos) << a;
    EXPECT_NE(b.find("temporary keys in a row"), std::string::npos) << b;
    auto config = Run(client.Invoke(HalyardTest::GetConfig()), 20s);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->this_dc, 2);
    EXPECT_TRUE(client.CurrentDcSession()->TempKey && client.CurrentDcSession()->TempKey->Bound);
    Dispose(client);
}

// The data centre lost the permanent key (its key store purged): with temporary keys it will not
// open the binding message, and the calls, the one that connects and the one waiting for the
// key, fail with its refusal instead of waiting for a key that never comes.
TEST_F(TempKeys, PermanentKeyTheDataCentreLostFailsTheCallsClearly) {
    Client& first = PfsClient();
    ASSERT_EQ(Run(first.LoginBotIfNeeded())->id, BotId);
    Dispose(first);
    server.reset();
    const auto path = dir / "dc" / "state.json";
    nlohmann::json state;
    std::ifstream(path) >> state;
    state["keys"] = nlohmann::json::array();
    std::ofstream(path) << state.dump();
    StartServer();

    Client& second = PfsClient();
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = Run(CallOutcome(second, true) && CallOutcome(second, false), 30s);
    EXPECT_NE(a.find("ENCRYPTED_MESSAGE_INVALID"), std::string::npos) << a;
    EXPECT_NE(b.find("ENCRYPTED_MESSAGE_INVALID"), std::string::npos) << b;
    EXPECT_EQ(server->PacketsUnder(false), 0u);
    Dispose(second);
}

// A key made for a few seconds is made again and bound before it expires, on a new connection,
// with no -404 on the way; and no more than once per half its lifetime, even when that is a
// second.
TEST_F(TempKeys, KeyIsRenewedBeforeItExpires) {
    for (int lifetime : {4, 1}) {
        SCOPED_TRACE(lifetime);
        StartWithTempKeyLifetime(lifetime);
        Client& client = PfsClient(lifetime);
        ASSERT_EQ(Run(client.LoginBotIfNeeded())->id, BotId);
        int64_t first = client.CurrentDcSession()->TempKey->Id;
        int renewals = log.Containing("is due for renewal");
        for (auto until = std::chrono::steady_clock::now() + 20s;
             log.Containing("is due for renewal") == renewals && std::chrono::steady_clock::now() < until;)
            io.run_one_for(50ms);
        int bindings = Bindings();
        auto watched = std::chrono::steady_clock::now();
        for (auto until = watched + 3s; std::chrono::steady_clock::now() < until;)
            io.run_one_for(50ms);
        EXPECT_EQ(SelfId(client), BotId);
        EXPECT_GE(log.Containing("is due for renewal"), renewals + 1);
        EXPECT_NE(client.CurrentDcSession()->TempKey->Id, first);
        // At most one new key per half its lifetime in the 3 s watched, and a spare: no storm.
        EXPECT_LE(Bindings() - bindings, 3 * 2 / lifetime + 2);
        // A second is too short to always beat the data centre's clock, known to a second at first.
        if (lifetime > 1) {
            EXPECT_EQ(log.Containing("no longer knows the temporary key"), 0);
        }
        Dispose(client);
    }
}

// The binding refused as out of order (32, after a salt correction made its seq_no above 1) renews
// the session: the new connection makes and binds its own key, and the refused binding, sealed for
// the old session and msg_id, is neither sent again nor able to unbind the new key.
TEST_F(TempKeys, BindingRefusedOutOfOrderRenewsTheSessionAndBindsOnce) {
    Client& client = PfsClient();
    server->AddFault("bad_server_salt:times=1");
    server->AddFault("bad_msg:code=32,times=1");
    ASSERT_EQ(Run(client.LoginBotIfNeeded(), 20s)->id, BotId);
    EXPECT_GE(log.Containing("Renewing session"), 1);
    EXPECT_EQ(log.Containing("refused to bind"), 0);
    ASSERT_TRUE(client.CurrentDcSession()->TempKey);
    EXPECT_TRUE(client.CurrentDcSession()->TempKey->Bound);
    EXPECT_EQ(SelfId(client), BotId);
    EXPECT_EQ(RequestsNotUnder("temporary"), 0);
    Dispose(client);
}

} // namespace
