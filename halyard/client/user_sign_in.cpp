// A user's sign-in step by step: auth.sendCode, auth.signIn, and the SRP check of the 2FA password
// (account.getPassword, auth.checkPassword). Refusals come back with what to do about them.

#include "halyard/client/user_sign_in.h"

#include "halyard/client/internal.h"
#include "halyard/crypto/srp.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace Halyard {

using boost::asio::awaitable;

namespace {

// Wipes a secret text on every way out of the scope that holds it.
struct WipedText {
    std::string& text;
    ~WipedText() {
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
    }
};

// The server's refusals of a sign-in step become SignInError with their advice.
template <typename T> awaitable<T> Step(awaitable<T> call) {
    try {
        co_return co_await std::move(call);
    } catch (const RpcException& e) {
        std::string advice = SignInAdvice(e);
        if (advice.empty())
            throw;
        throw SignInError(e, std::move(advice));
    }
}

bool IsPasswordNeeded(const RpcException& e) {
    return e.Is("SESSION_PASSWORD_NEEDED");
}

} // namespace

std::string SignInAdvice(const RpcException& refusal) {
    std::string_view name = refusal.what();
    if (name == "PHONE_CODE_INVALID")
        return "The login code is wrong: enter the code that was sent again.";
    if (name == "PHONE_CODE_EMPTY")
        return "No login code was given: enter the code that was sent.";
    if (name == "PHONE_CODE_EXPIRED")
        return "The login code has expired or was replaced by a newer one: ask for a new code and enter it.";
    if (name == "PASSWORD_HASH_INVALID")
        return "The 2FA password is wrong: enter it again.";
    if (name == "SRP_ID_INVALID")
        return "The password check was made with stale parameters: check the password again.";
    if (name == "SRP_PASSWORD_CHANGED")
        return "The 2FA password was changed meanwhile: enter the new one.";
    if (name == "PHONE_NUMBER_INVALID")
        return "The phone number is not valid: give it in international format, such as +15550001.";
    if (name == "PHONE_NUMBER_BANNED")
        return "This phone number is banned from Telegram.";
    if (name == "PHONE_NUMBER_FLOOD" || name == "PHONE_PASSWORD_FLOOD")
        return "Too many sign-in attempts for this phone number: try again much later.";
    if (name == "API_ID_INVALID")
        return "The api_id and api_hash do not match: take both from https://my.telegram.org/apps.";
    if (name == "AUTH_RESTART")
        return "The server restarted the sign-in: ask for a new code and sign in again.";
    if (auto wait = refusal.FloodWait())
        return fmt::format("Too many attempts: wait {} seconds before trying again.", wait->count());
    return {};
}

UserSignIn::UserSignIn(Client& client, std::string phone) : client_(client), phone_(std::move(phone)) {}

awaitable<void> UserSignIn::SendCodeAsync() {
    co_await client_.ConnectAsync();
    auto request = std::make_shared<TL::Methods::Auth_SendCode>();
    request->phone_number = phone_;
    request->api_id = client_.GetSession().ApiId;
    request->api_hash = client_.Config("api_hash");
    request->settings = std::make_shared<TL::CodeSettings>();
    auto answer = co_await Step(client_.Invoke(TL::MethodPtr(request)));
    auto sent = std::dynamic_pointer_cast<TL::Auth_SentCode>(answer.Object());
    if (!sent)
        throw HalyardException("auth.sendCode got a result of type " + Internal::ValueTypeName(answer) +
                               " instead of Auth_SentCode");
    phoneCodeHash_ = sent->phone_code_hash;
    passwordNeeded_ = false;
    auto type = std::dynamic_pointer_cast<TL::Auth_SentCodeTypeApp>(sent->type);
    codeLength_ = type ? type->length : 0;
    Logf(2, "A login code for {} was sent ({})", phone_, Internal::ShortTypeName(sent->type.get()));
}

awaitable<std::shared_ptr<TL::User>> UserSignIn::SignInAsync(std::string code) {
    WipedText wipe{code};
    if (phoneCodeHash_.empty())
        throw HalyardException("No login code was sent yet: call SendCodeAsync first");
    auto request = std::make_shared<TL::Methods::Auth_SignIn>();
    request->flags = TL::Methods::Auth_SignIn::Flags::has_phone_code;
    request->phone_number = phone_;
    request->phone_code_hash = phoneCodeHash_;
    request->phone_code = code;
    TL::Value answer;
    try {
        answer = co_await Step(client_.Invoke(TL::MethodPtr(request)));
    } catch (const RpcException& e) {
        if (!IsPasswordNeeded(e))
            throw;
        passwordNeeded_ = true;
        co_return nullptr;
    }
    if (std::dynamic_pointer_cast<TL::Auth_AuthorizationSignUpRequired>(answer.Object()))
        throw HalyardException("No account uses the phone number " + phone_ +
                               ": sign it up with an official app first");
    co_return client_.LoginAlreadyDone(answer.Object());
}

awaitable<std::shared_ptr<TL::User>> UserSignIn::CheckPasswordAsync(std::string password) {
    WipedText wipe{password};
    try {
        co_return co_await CheckPasswordOnceAsync(password);
    } catch (const SignInError& e) {
        // Parameters replaced meanwhile (another getPassword, a restart): fresh ones, once.
        if (std::string_view(e.what()) != "SRP_ID_INVALID")
            throw;
        Logf(3, "The 2FA password check met stale parameters (SRP_ID_INVALID); checking again");
    }
    co_return co_await CheckPasswordOnceAsync(password);
}

awaitable<std::shared_ptr<TL::User>> UserSignIn::CheckPasswordOnceAsync(const std::string& password) {
    auto settings = co_await Step(client_.Invoke<std::shared_ptr<TL::Account_Password>>(
        std::make_shared<TL::Methods::Account_GetPassword>()));
    if (!settings || !(settings->flags & TL::Account_Password::Flags::has_password))
        throw HalyardException("The account has no 2FA password to check");
    auto algo =
        std::dynamic_pointer_cast<TL::PasswordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow>(
            settings->current_algo);
    if (!algo)
        throw HalyardException("The account's 2FA password uses an unknown algorithm: " +
                               Internal::ShortTypeName(settings->current_algo.get()));
    hint_ = settings->hint;
    Encryption::SrpParameters params;
    params.salt1.assign(algo->salt1.begin(), algo->salt1.end());
    params.salt2.assign(algo->salt2.begin(), algo->salt2.end());
    params.g = algo->g;
    params.p.assign(algo->p.begin(), algo->p.end());
    // The checks on p and g come first: a bad group must not see anything derived from the password.
    Encryption::CheckSrpParameters(params);
    Sha256Digest x = Encryption::SrpPasswordHash(password, params);
    Encryption::SrpProof proof;
    try {
        proof = Encryption::SrpClientProof(params, x, settings->srp_B.View());
    } catch (...) {
        OPENSSL_cleanse(x.data(), x.size());
        throw;
    }
    OPENSSL_cleanse(x.data(), x.size());
    auto input = std::make_shared<TL::InputCheckPasswordSRP>();
    input->srp_id = settings->srp_id;
    input->A = TL::Bytes(std::move(proof.A));
    input->M1 = TL::Bytes(std::vector<uint8_t>(proof.M1.begin(), proof.M1.end()));
    auto request = std::make_shared<TL::Methods::Auth_CheckPassword>();
    request->password = input;
    TL::Value answer = co_await Step(client_.Invoke(TL::MethodPtr(request)));
    passwordNeeded_ = false;
    co_return client_.LoginAlreadyDone(answer.Object());
}

} // namespace Halyard
