// A user's sign-in through the configuration callback: the stored sign-in reused when it is the
// same phone's, else the code and the 2FA password asked for, again after a wrong one.

#include "halyard/client/internal.h"
#include "halyard/client/user_sign_in.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;

namespace {

// Wrong answers taken from the configuration before the sign-in gives up.
constexpr int AttemptsPerSecret = 3;

std::string Digits(std::string_view phone) {
    std::string digits;
    for (char c : phone)
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    return digits;
}

bool Named(const SignInError& e, std::string_view name) {
    return std::string_view(e.what()) == name;
}

} // namespace

awaitable<std::shared_ptr<TL::User>> Client::LoginUserIfNeeded(std::string phone) {
    // A user's key lost later cannot be signed in again without the code.
    state_->signInToken.reset();
    co_await ConnectAsync();
    std::string digits = Digits(phone);
    if (auto self = co_await ReuseStoredSignInAsync(
            [&](const TL::User& user) { return !digits.empty() && Digits(user.phone) == digits; }, "phone",
            "user"))
        co_return self;

    UserSignIn signIn(*this, phone);
    co_await signIn.SendCodeAsync();
    std::shared_ptr<TL::User> user;
    bool resent = false;
    for (int attempt = 1;; ++attempt) {
        bool sendAgain = false;
        try {
            user = co_await signIn.SignInAsync(Config("verification_code"));
            break;
        } catch (const SignInError& e) {
            bool askAgain = (Named(e, "PHONE_CODE_INVALID") || Named(e, "PHONE_CODE_EMPTY")) &&
                            attempt < AttemptsPerSecret;
            sendAgain = Named(e, "PHONE_CODE_EXPIRED") && !resent;
            if (!askAgain && !sendAgain)
                throw;
            Logf(3, "{}: {}", e.what(), e.Advice);
        }
        // Outside the handler, which cannot wait.
        if (sendAgain) {
            resent = true;
            co_await signIn.SendCodeAsync();
        }
    }
    if (!user) {
        for (int attempt = 1;; ++attempt) {
            try {
                user = co_await signIn.CheckPasswordAsync(Config("password"));
                break;
            } catch (const SignInError& e) {
                if (!Named(e, "PASSWORD_HASH_INVALID") || attempt >= AttemptsPerSecret)
                    throw;
                Logf(3, "{}: {}", e.what(), e.Advice);
            }
        }
    }
    Logf(2, "Signed in as user {}", user->id);
    co_return user;
}

} // namespace Halyard
