// A stored bot sign-in that the server no longer accepts, against halyard-testdc: the token signs in
// again on the same key, without a successful auth.logOut first, and the run goes on.

#include "halyard/tl/schema/all.h"
#include "halyard/util/errors.h"
#include "tests/client/dc_fixture.h"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace Halyard;
using namespace std::chrono_literals;

namespace {

constexpr int64_t BotId = 4242420001;

class Relogin : public HalyardTest::DataCentreTest {
protected:
    // Signs the bot in with one client and leaves its session file behind, as a finished run does.
    void SignInOnce() {
        Client& first = NewClient();
        ASSERT_EQ(Run(first.LoginBotIfNeeded())->id, BotId);
        Dispose(first);
    }

    // The data centre forgets every key's sign-in, as when the bot's sessions are terminated; the
    // keys themselves stay known.
    void RevokeSignInsOnServer() {
        server.reset();
        const auto path = dir / "dc" / "state.json";
        nlohmann::json state;
        std::ifstream(path) >> state;
        ASSERT_FALSE(state["keys"].empty());
        for (auto& key : state["keys"])
            key["user_id"] = 0;
        std::ofstream(path) << state.dump();
        StartServer();
    }
};

} // namespace

TEST_F(Relogin, RevokedSignInIsImportedAgainAndTheRunGoesOn) {
    SignInOnce();
    RevokeSignInsOnServer();

    Client& second = NewClient();
    auto user = Run(second.LoginBotIfNeeded());
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, BotId);
    EXPECT_EQ(second.GetSession().UserId, BotId);
    EXPECT_EQ(SelfId(second), BotId);
    EXPECT_EQ(CountRequests("users.getUsers"), 2); // the refused check and the call after the sign-in
    EXPECT_EQ(CountRequests("auth.logOut"), 0);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    EXPECT_EQ(
        log.Count(3, "The stored sign-in of user 4242420001 is no longer accepted (AUTH_KEY_UNREGISTERED)"),
        1);
    Dispose(second);

    // The next run finds the new sign-in accepted and imports nothing.
    Client& third = NewClient();
    EXPECT_EQ(Run(third.LoginBotIfNeeded())->id, BotId);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    Dispose(third);
}

TEST_F(Relogin, EveryAnswerThatEndsTheSignInLeadsToAFreshImport) {
    for (const char* name :
         {"AUTH_KEY_UNREGISTERED", "SESSION_REVOKED", "SESSION_EXPIRED", "USER_DEACTIVATED"}) {
        SCOPED_TRACE(name);
        sessionName = std::string(name) + ".session";
        SignInOnce();
        int imports = CountRequests("auth.importBotAuthorization");
        server->AddFault(std::string("rpc_error:method=users.getUsers,code=401,message=") + name);
        Client& next = NewClient();
        EXPECT_EQ(Run(next.LoginBotIfNeeded())->id, BotId);
        EXPECT_EQ(CountRequests("auth.importBotAuthorization"), imports + 1);
        EXPECT_EQ(CountRequests("auth.logOut"), 0);
        EXPECT_EQ(log.Containing(std::string("is no longer accepted (") + name + ")"), 1);
        EXPECT_EQ(SelfId(next), BotId);
        Dispose(next);
    }
}

TEST_F(Relogin, SignOutRefusedForWantOfASignInDoesNotStopTheImport) {
    SignInOnce();
    server->AddFault("rpc_error:method=users.getUsers,code=400,message=USER_ID_INVALID");
    server->AddFault("rpc_error:method=auth.logOut,code=401,message=AUTH_KEY_UNREGISTERED");
    Client& next = NewClient();
    EXPECT_EQ(Run(next.LoginBotIfNeeded())->id, BotId);
    EXPECT_EQ(CountRequests("auth.logOut"), 1);
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 2);
    EXPECT_EQ(log.Count(3, "auth.logOut was refused (AUTH_KEY_UNREGISTERED); signing in anyway"), 1);
    Dispose(next);
}

TEST_F(Relogin, OtherFailuresAreNotTakenForALostSignIn) {
    struct Case {
        const char* getUsers;
        const char* logOut; // nullptr: auth.logOut succeeds
        int imports;        // new imports
    } cases[] = {
        // Another 401 at the check: signed out first, as for any failed check.
        {"code=401,message=SESSION_PASSWORD_NEEDED", nullptr, 1},
        // A sign-out that fails for another reason fails the sign-in.
        {"code=400,message=USER_ID_INVALID", "code=400,message=INPUT_REQUEST_INVALID", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.getUsers);
        sessionName = std::string(c.getUsers).substr(5, 3) + (c.logOut ? "b" : "a") + ".session";
        SignInOnce();
        int imports = CountRequests("auth.importBotAuthorization");
        int logOuts = CountRequests("auth.logOut");
        server->AddFault(std::string("rpc_error:method=users.getUsers,") + c.getUsers);
        if (c.logOut)
            server->AddFault(std::string("rpc_error:method=auth.logOut,") + c.logOut);
        Client& next = NewClient();
        if (c.logOut) {
            EXPECT_THROW(Run(next.LoginBotIfNeeded()), RpcException);
        } else {
            EXPECT_EQ(Run(next.LoginBotIfNeeded())->id, BotId);
        }
        EXPECT_EQ(CountRequests("auth.logOut"), logOuts + 1);
        EXPECT_EQ(CountRequests("auth.importBotAuthorization"), imports + c.imports);
        EXPECT_EQ(log.Containing("is no longer accepted"), 0);
        Dispose(next);
    }
}
