// A data centre that no longer knows the authorization key a client uses (-404), against
// halyard-testdc: the key is replaced on the next connection and signed in as the old one was,
// the rest of the session stays, and a key lost again right after it was made fails the call
// rather than being made again and again.

#include "halyard/tl/schema/all.h"
#include "halyard/util/errors.h"
#include "tests/client/dc_fixture.h"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace Halyard;

namespace {

constexpr int64_t BotId = 4242420001;
constexpr const char* Replacing = "The data centre no longer knows the authorization key";

class KeyLoss : public HalyardTest::DataCentreTest {
protected:
    // A call of the media side: it too needs the sign-in.
    bool SavePart(Client& client) {
        auto request = std::make_shared<TL::Methods::Upload_SaveFilePart>();
        request->file_id = 77;
        request->file_part = 0;
        request->bytes = std::vector<uint8_t>(1024, 7);
        return TL::ValueAs<bool>(Run(client.Invoke(request)));
    }

    // Signs the bot in with one client and leaves its session file behind, as a finished run does;
    // returns the key it used.
    int64_t SignInOnce() {
        Client& first = NewClient();
        EXPECT_EQ(Run(first.LoginBotIfNeeded())->id, BotId);
        int64_t key = first.CurrentDcSession()->AuthKeyId;
        Dispose(first);
        return key;
    }

    // The data centre loses every key it had, as after a server-side purge of the key store.
    void ForgetKeysOnServer() {
        server.reset();
        const auto path = dir / "dc" / "state.json";
        nlohmann::json state;
        std::ifstream(path) >> state;
        ASSERT_FALSE(state["keys"].empty());
        state["keys"] = nlohmann::json::array();
        std::ofstream(path) << state.dump();
        StartServer();
    }

    int NewKeysMade() { return log.Containing("new authorization key"); }
};

TEST_F(KeyLoss, StoredKeyForgottenIsReplacedSignedInAgainAndTheCallSucceeds) {
    int64_t oldKey = SignInOnce();
    ForgetKeysOnServer();
    int keysBefore = NewKeysMade();

    Client& second = NewClient();
    auto user = Run(second.LoginBotIfNeeded());
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, BotId);
    EXPECT_EQ(SelfId(second), BotId);
    // One new key, one sign-in on it, and no sign-out of the key that is gone.
    EXPECT_EQ(NewKeysMade(), keysBefore + 1);
    EXPECT_EQ(log.Containing(Replacing), 1);
    // (The restarted data centre counts requests afresh.)
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    EXPECT_EQ(CountRequests("auth.logOut"), 0);
    // The lost key met one -404 and was not offered again.
    EXPECT_EQ(
        log.Containing("An exception occured in the reactor: Halyard::RpcException: Auth key not found"), 1);
    // The rest of the session stays.
    Session& session = second.GetSession();
    int64_t newKey = second.CurrentDcSession()->AuthKeyId;
    EXPECT_NE(newKey, 0);
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(session.MainDC, 2);
    EXPECT_EQ(session.UserId, BotId);
    EXPECT_EQ(second.CurrentDcSession()->UserId, BotId);
    EXPECT_TRUE(session.DcOptions && !session.DcOptions->empty());
    Dispose(second);

    // The next run loads the new key and needs neither a key nor a sign-in.
    Client& third = NewClient();
    EXPECT_EQ(Run(third.LoginBotIfNeeded())->id, BotId);
    EXPECT_EQ(third.CurrentDcSession()->AuthKeyId, newKey);
    EXPECT_EQ(NewKeysMade(), keysBefore + 1);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    Dispose(third);
}

TEST_F(KeyLoss, KeyForgottenMidRunIsReplacedAndThePendingCallGoesOn) {
    SignInOnce();
    Client& client = NewClient();
    ASSERT_EQ(Run(client.LoginBotIfNeeded())->id, BotId);
    int64_t used = client.CurrentDcSession()->AuthKeyId;
    int imports = CountRequests("auth.importBotAuthorization");
    server->AddFault("forget_key");
    // The call that meets the -404 is answered on the new key, after the bot signed in again there.
    EXPECT_EQ(SelfId(client), BotId);
    EXPECT_NE(client.CurrentDcSession()->AuthKeyId, used);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), imports + 1);
    EXPECT_EQ(log.Containing(Replacing), 1);
    EXPECT_EQ(client.GetSession().UserId, BotId);
    Dispose(client);
}

TEST_F(KeyLoss, KeyLostAgainRightAfterItWasMadeFailsTheCallWithoutLooping) {
    SignInOnce();
    int keysBefore = NewKeysMade();
    // The stored key, then the key made in its place, each at its first packet.
    server->AddFault("forget_key:times=2");
    Client& second = NewClient();
    try {
        Run(second.LoginBotIfNeeded());
        ADD_FAILURE() << "the sign-in succeeded with every key forgotten";
    } catch (const HalyardException& e) {
        EXPECT_NE(std::string(e.what()).find("does not know the authorization key it has just made"),
                  std::string::npos)
            << e.what();
        ASSERT_TRUE(e.Cause());
        EXPECT_THROW(std::rethrow_exception(e.Cause()), RpcException);
    }
    // One replacement only, and no reconnection with a lost key.
    EXPECT_EQ(NewKeysMade(), keysBefore + 1);
    EXPECT_EQ(log.Containing(Replacing), 1);
    // The client met one -404 for each key (a packet already on its way may meet another at the
    // data centre), and each key was forgotten once.
    EXPECT_EQ(
        log.Containing("An exception occured in the reactor: Halyard::RpcException: Auth key not found"), 2);
    EXPECT_EQ(log.Containing("forgot auth key"), 2);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    Dispose(second);

    // The fault is used up: the next run replaces the key it stored and posts as usual.
    Client& third = NewClient();
    EXPECT_EQ(Run(third.LoginBotIfNeeded())->id, BotId);
    EXPECT_EQ(SelfId(third), BotId);
    EXPECT_EQ(NewKeysMade(), keysBefore + 2);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 2);
    Dispose(third);
}

TEST_F(KeyLoss, SecondaryDataCentreKeyIsReplacedAndImportedAgain) {
    Client& client = NewClient();
    ASSERT_EQ(Run(client.LoginBotIfNeeded())->id, BotId);
    Client* dc4 = Run(client.GetClientForDC(4));
    ASSERT_NE(dc4, &client);
    EXPECT_EQ(SelfId(*dc4), BotId);
    int64_t used = dc4->CurrentDcSession()->AuthKeyId;
    int64_t mainKey = client.CurrentDcSession()->AuthKeyId;
    int exports = CountRequests("auth.exportAuthorization", 2);
    int imports = CountRequests("auth.importAuthorization", 4);
    int botImports = CountRequests("auth.importBotAuthorization");

    server->AddFault("forget_key:on_dc=4");
    EXPECT_EQ(SelfId(*dc4), BotId);
    EXPECT_NE(dc4->CurrentDcSession()->AuthKeyId, used);
    EXPECT_EQ(dc4->CurrentDcSession()->UserId, BotId);
    // Signed in through the main data centre's authorization, which keeps its key.
    EXPECT_EQ(CountRequests("auth.exportAuthorization", 2), exports + 1);
    EXPECT_EQ(CountRequests("auth.importAuthorization", 4), imports + 1);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), botImports);
    EXPECT_EQ(client.CurrentDcSession()->AuthKeyId, mainKey);
    EXPECT_EQ(client.GetSession().MainDC, 2);
    EXPECT_EQ(SelfId(client), BotId);
    Dispose(client);
}

TEST_F(KeyLoss, MediaSideLossGivesTheWholeDataCentreOneNewSignedInKey) {
    Client& client = NewClient();
    ASSERT_EQ(Run(client.LoginBotIfNeeded())->id, BotId);
    Client* media = Run(client.GetClientForDC(-2));
    ASSERT_NE(media, &client);
    int64_t shared = client.CurrentDcSession()->AuthKeyId;
    ASSERT_EQ(media->CurrentDcSession()->AuthKeyId, shared);
    ASSERT_TRUE(SavePart(*media));
    int keysBefore = NewKeysMade();
    int botImports = CountRequests("auth.importBotAuthorization");

    // Struck at the media side's next packet: the data centre's key is gone for both sides.
    server->AddFault("forget_key");
    EXPECT_TRUE(SavePart(*media));
    // One key, made by the plain side and shared again, signed in once with the bot token (an
    // authorization cannot be exported to the data centre it comes from).
    EXPECT_EQ(NewKeysMade(), keysBefore + 1);
    int64_t renewed = client.CurrentDcSession()->AuthKeyId;
    EXPECT_NE(renewed, shared);
    EXPECT_EQ(media->CurrentDcSession()->AuthKeyId, renewed);
    EXPECT_EQ(media->CurrentDcSession()->UserId, BotId);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), botImports + 1);
    EXPECT_EQ(CountRequests("auth.exportAuthorization"), 0);
    EXPECT_EQ(log.Containing(Replacing), 1);
    // The plain side works on the new key too, without a second replacement.
    EXPECT_EQ(SelfId(client), BotId);
    EXPECT_EQ(NewKeysMade(), keysBefore + 1);
    Dispose(client);
}

TEST_F(KeyLoss, BothSidesMeetingTheLossAtOnceShareOneReplacement) {
    Client& client = NewClient();
    ASSERT_EQ(Run(client.LoginBotIfNeeded())->id, BotId);
    Client* media = Run(client.GetClientForDC(-2));
    ASSERT_TRUE(SavePart(*media));
    int keysBefore = NewKeysMade();
    int botImports = CountRequests("auth.importBotAuthorization");

    server->AddFault("forget_key");
    // A call on each side, both in flight when the key goes.
    auto request = std::make_shared<TL::Methods::Users_GetUsers>();
    request->id = {std::make_shared<TL::InputUserSelf>()};
    auto mainCall = boost::asio::co_spawn(io, client.Invoke(TL::MethodPtr(request)), boost::asio::use_future);
    EXPECT_TRUE(SavePart(*media));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mainCall.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_EQ(mainCall.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto users = TL::ValueAs<std::vector<std::shared_ptr<TL::UserBase>>>(mainCall.get());
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(NewKeysMade(), keysBefore + 1);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), botImports + 1);
    EXPECT_EQ(media->CurrentDcSession()->AuthKeyId, client.CurrentDcSession()->AuthKeyId);
    EXPECT_EQ(SelfId(client), BotId);
    EXPECT_TRUE(SavePart(*media));
    Dispose(client);
}

TEST_F(KeyLoss, MediaSideEntryStoredWithoutAKeySharesThePlainSidesAgain) {
    // A session file whose media entry lost its key (a run that ended during a replacement).
    Client& client = NewClient();
    ASSERT_EQ(Run(client.LoginBotIfNeeded())->id, BotId);
    Client* media = Run(client.GetClientForDC(-2));
    ASSERT_TRUE(SavePart(*media));
    int64_t key = client.CurrentDcSession()->AuthKeyId;
    Dispose(client);

    Client& next = NewClient();
    auto& entries = next.GetSession().DCSessions;
    ASSERT_TRUE(entries.count(-2));
    entries[-2]->AuthKey.clear();
    entries[-2]->AuthKeyId = 0;
    int keysBefore = NewKeysMade();
    ASSERT_EQ(Run(next.LoginBotIfNeeded())->id, BotId);
    Client* nextMedia = Run(next.GetClientForDC(-2));
    EXPECT_TRUE(SavePart(*nextMedia));
    EXPECT_EQ(nextMedia->CurrentDcSession()->AuthKeyId, key);
    EXPECT_EQ(next.CurrentDcSession()->AuthKeyId, key);
    EXPECT_EQ(entries.at(2).get(), next.CurrentDcSession().get())
        << "the media entry took the plain one's place";
    EXPECT_EQ(NewKeysMade(), keysBefore);
    Dispose(next);
}

} // namespace
