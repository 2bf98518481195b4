// Bot sign-in: reuse the stored identity when it is the configured bot and the server still accepts
// it, else sign in again with the token. The check of a stored sign-in serves the user sign-in too,
// and so does the sign-out.

#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

#include <charconv>

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

// The bot's user id: the token's text before the first ":" (all of it without one).
int64_t BotIdOf(const std::string& token) {
    return Helpers::ParseInt64(std::string_view(token).substr(0, token.find(':')));
}

// The answers that say the key's sign-in is gone on the server: there is nothing left to sign out
// of, and the token signs in again on the same key.
bool SignInGone(const std::exception& e) {
    auto* rpc = dynamic_cast<const RpcException*>(&e);
    if (!rpc || rpc->ErrorCode != 401)
        return false;
    std::string_view name = rpc->what();
    return name == "AUTH_KEY_UNREGISTERED" || name == "SESSION_REVOKED" || name == "SESSION_EXPIRED" ||
           name == "USER_DEACTIVATED";
}

} // namespace

awaitable<std::shared_ptr<TL::User>> Client::LoginBotIfNeeded(std::optional<std::string> botToken) {
    std::string token = botToken ? *botToken : Config("bot_token");
    // Known before connecting: a stored key the data centre has forgotten is replaced during the
    // connect, and its replacement is signed in with this token.
    state_->signInToken = token;
    co_await ConnectAsync();
    if (auto self = co_await ReuseStoredSignInAsync(
            [&](const TL::User& user) { return user.id == BotIdOf(token); }, "bot_token", "bot"))
        co_return self;
    co_return co_await ImportBotAuthorizationAsync(token);
}

awaitable<std::shared_ptr<TL::User>>
Client::ReuseStoredSignInAsync(std::function<bool(const TL::User&)> wanted, const char* setting,
                               const char* kind) {
    if (state_->session->UserId == 0)
        co_return nullptr;
    bool signOut = true;
    try {
        auto request = std::make_shared<TL::Methods::Users_GetUsers>();
        request->id = {std::make_shared<TL::InputUserSelf>()};
        auto users = TL::ValueAs<std::vector<std::shared_ptr<TL::UserBase>>>(co_await Invoke(request));
        if (users.empty())
            throw std::out_of_range("Sequence contains no elements");
        auto self = std::dynamic_pointer_cast<TL::User>(users.front());
        if (!self)
            throw InvalidCastError("Unable to cast object of type '" + ShortTypeName(users.front().get()) +
                                   "' to type 'User'.");
        if (wanted(*self)) {
            state_->session->UserId = state_->dcSession->UserId = self->id;
            SaveSession();
            RaiseUpdates(self);
            state_->user = self;
            co_return self;
        }
        Logf(3, "Current logged user {} mismatched {}. Logging out and in...", self->id, setting);
    } catch (const std::exception& e) {
        if (SignInGone(e)) {
            Logf(3, "The stored sign-in of user {} is no longer accepted ({}); signing in again",
                 state_->session->UserId, e.what());
            signOut = false;
        } else {
            Logf(4, "Error while verifying current {}! ({}) Proceeding to login...", kind, e.what());
        }
    }
    if (signOut) {
        try {
            co_await Invoke(std::make_shared<TL::Methods::Auth_LogOut>());
        } catch (const RpcException& e) {
            // Refused for want of a sign-in: the one being replaced is gone already.
            if (!SignInGone(e))
                throw;
            Logf(3, "auth.logOut was refused ({}); signing in anyway", e.what());
        }
    }
    state_->session->UserId = state_->dcSession->UserId = 0;
    state_->user.reset();
    co_return nullptr;
}

awaitable<std::shared_ptr<TL::User>> Client::ImportBotAuthorizationAsync(const std::string& token) {
    if (!state_->apiHash)
        state_->apiHash = Config("api_hash");
    auto request = std::make_shared<TL::Methods::Auth_ImportBotAuthorization>();
    request->flags = 0;
    request->api_id = state_->session->ApiId;
    request->api_hash = *state_->apiHash;
    request->bot_auth_token = token;
    TL::Value answer = co_await Invoke(request);
    co_return LoginAlreadyDone(answer.Object());
}

std::shared_ptr<TL::User> Client::LoginAlreadyDone(const TL::ObjectPtr& authorization) {
    auto auth = std::dynamic_pointer_cast<TL::Auth_Authorization>(authorization);
    auto user = auth ? std::dynamic_pointer_cast<TL::User>(auth->user) : nullptr;
    if (!user)
        throw HalyardException("Failed to get Authorization: " + ShortTypeName(authorization.get()));
    state_->session->UserId = state_->dcSession->UserId = user->id;
    SaveSession();
    RaiseUpdates(user);
    state_->user = user;
    return user;
}

awaitable<void> Client::LogOutAsync() {
    try {
        co_await Invoke(std::make_shared<TL::Methods::Auth_LogOut>());
    } catch (const RpcException& e) {
        // Nothing left to sign out of on the server: what is left to do is forgetting it here.
        if (!SignInGone(e))
            throw;
        Logf(3, "auth.logOut was refused ({}); forgetting the sign-in all the same", e.what());
    }
    // The authorizations imported on other data centres came from this one and went with it.
    for (auto& [dc, dcSession] : state_->session->DCSessions)
        if (dcSession)
            dcSession->UserId = 0;
    state_->session->UserId = state_->dcSession->UserId = 0;
    state_->user.reset();
    state_->signInToken.reset();
    SaveSession();
    Logf(2, "Signed out");
}

} // namespace Halyard
