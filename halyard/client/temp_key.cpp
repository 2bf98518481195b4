// Perfect forward secrecy: a temporary key made with p_q_inner_data_temp_dc on each new connection
// (unless the one in hand is still good), bound to the permanent key by auth.bindTempAuthKey, made
// again before it expires and after the data centre forgot it. The permanent key only ever
// encrypts the binding message.

#include "halyard/client/internal.h"
#include "halyard/crypto/auth_key_exchange.h"
#include "halyard/crypto/server_keys.h"
#include "halyard/crypto/temp_key_binding.h"
#include "halyard/util/clock.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <openssl/crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

struct Client::PendingBinding {
    std::shared_ptr<TL::Methods::Auth_BindTempAuthKey> request;
    Encryption::BindAuthKeyInner inner;
    std::vector<uint8_t> permKey;
};

namespace {

int64_t ServerNowMs(const DCSession& dcSession) {
    return (Clock::NowTicks() + dcSession.ServerTimeOffset - Clock::UnixEpochTicks) /
           (Clock::TicksPerSecond / 1000);
}

// How long before its end a key made for `lifetime` seconds is made again: a quarter of its
// lifetime, at most an hour; and for short keys at least 1.5 s (half the lifetime, for shorter
// ones still), since the server's clock is known to a second only until a message came.
int64_t RenewalLeadMs(int64_t lifetime) {
    int64_t floor = std::min<int64_t>(1500, lifetime * 500);
    return std::min<int64_t>(std::max(lifetime * 250, floor), 3600 * 1000);
}

// What is left of the key, in milliseconds of the server's clock.
int64_t RemainingMs(const DCSession& dcSession) {
    return dcSession.TempKey->ExpiresAtMs - ServerNowMs(dcSession);
}

} // namespace

void Client::TemporaryKeyChanged(std::exception_ptr failure) {
    Completion<void> changed = std::exchange(state_->tempKeyChanged, Completion<void>());
    if (failure)
        changed.TrySetException(failure);
    else
        changed.TrySetResult();
}

awaitable<void> Client::SetUpTemporaryKeyAsync() {
    const auto& temp = state_->dcSession->TempKey;
    // A key kept across a reconnection is kept only while it has time to run.
    if (temp && temp->Bound &&
        RemainingMs(*state_->dcSession) > RenewalLeadMs(std::max(TemporaryKeyLifetime, 1)))
        co_return;
    std::exception_ptr failure;
    int64_t made = 0;
    try {
        co_await MakeTemporaryKeyAsync();
        made = state_->dcSession->TempKey ? state_->dcSession->TempKey->Id : 0;
        co_await BindTemporaryKeyAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // An unbound key is not used; the next connection makes another. A set-up that a newer
        // one replaced leaves that one's key alone.
        if (made && state_->dcSession->TempKey && state_->dcSession->TempKey->Id == made)
            state_->dcSession->DropTempKey();
        TemporaryKeyChanged();
        std::rethrow_exception(failure);
    }
    TemporaryKeyChanged();
}

awaitable<void> Client::WaitForBoundTemporaryKeyAsync(const TL::ObjectPtr& msg,
                                                      const std::shared_ptr<Rpc>& rpc) {
    if (!TemporaryKeys)
        co_return;
    // The set-up's own: the exchange's bare requests, the binding, and a container one of those
    // already waited for.
    if ((rpc && rpc == state_->messages->bareRequest) ||
        (state_->binding && msg.get() == state_->binding->request.get()) ||
        std::dynamic_pointer_cast<TL::MsgContainer>(msg))
        co_return;
    WaitScope scope = state_->callScope;
    while (!(state_->dcSession->TempKey && state_->dcSession->TempKey->Bound)) {
        if (state_->disposed)
            throw ObjectDisposedError("Halyard.Client was disposed");
        // A connect that failed makes no key; the message was not recorded, so nobody would
        // answer it: it fails as a send on a failed connection does.
        if (auto failed = state_->connectTask ? state_->connectTask->Failure() : nullptr)
            throw HalyardException("The connection to Telegram failed: " + DescribeException(failed), failed);
        Completion<void> changed = state_->tempKeyChanged;
        co_await scope.Bound(changed.Wait());
    }
}

awaitable<void> Client::MakeTemporaryKeyAsync() {
    Encryption::AuthKeyExchangeDc dc;
    dc.serverKeys = Encryption::ServerKeys::FromSetting(Config("server_keys"));
    if (state_->dcSession->DataCenter) {
        dc.dataCenterId = state_->dcSession->DataCenter->id;
        dc.mediaOnly = (FlagsOf(*state_->dcSession->DataCenter) & DcMediaOnly) != 0;
    }
    dc.testMode = state_->config && state_->config->test_mode;
    dc.expiresIn = std::max(TemporaryKeyLifetime, 1);
    std::shared_ptr<DCSession> target = state_->dcSession;
    target->DropTempKey();
    target->MakingTempKey = true;
    TemporaryKeyChanged();
    // The exchange tells the server's clock to the second; once messages came, their msg_ids told
    // it finer, and that stays.
    bool coarseClock = !target->RecentMsgIds;
    std::function<void(int64_t)> onOffset = [target, coarseClock](int64_t offset) {
        if (coarseClock)
            target->ServerTimeOffset = offset;
    };
    Encryption::AuthorizationKey key;
    try {
        key = co_await Encryption::CreateAuthorizationKey(*this, dc, onOffset);
    } catch (...) {
        target->MakingTempKey = false;
        throw;
    }
    target->MakingTempKey = false;
    if (coarseClock)
        target->ServerTimeOffset = key.serverTimeOffset;
    DCSession::TemporaryKey temp;
    temp.Key = std::move(key.authKey);
    temp.Id = key.authKeyId;
    temp.ExpiresAtMs = ServerNowMs(*target) + int64_t(dc.expiresIn) * 1000;
    target->TempKey = std::move(temp);
    // Salts belong to the key the messages go under.
    target->Salt = target->OldSalt = key.salt;
    target->Salts.reset();
    Logf(2, "{}>Made temporary key {:016X} for {} s", LogTag(), uint64_t(key.authKeyId), dc.expiresIn);
}

awaitable<void> Client::BindTemporaryKeyAsync() {
    const DCSession::TemporaryKey& temp = *state_->dcSession->TempKey;
    auto binding = std::make_shared<PendingBinding>();
    binding->request = std::make_shared<TL::Methods::Auth_BindTempAuthKey>();
    binding->inner.nonce = Helpers::RandomLong();
    binding->inner.tempAuthKeyId = temp.Id;
    binding->inner.permAuthKeyId = state_->dcSession->AuthKeyId;
    binding->inner.tempSessionId = state_->dcSession->Id;
    // The second the key ends in: the data centre's own expiry of it comes first.
    binding->inner.expiresAt = static_cast<int32_t>((temp.ExpiresAtMs + 999) / 1000);
    binding->permKey = state_->dcSession->AuthKey;
    binding->request->perm_auth_key_id = binding->inner.permAuthKeyId;
    binding->request->nonce = binding->inner.nonce;
    binding->request->expires_at = TL::FromUnixSeconds(binding->inner.expiresAt);
    state_->binding = binding;
    int64_t tempId = temp.Id;
    std::exception_ptr failure;
    bool bound = false;
    try {
        bound = TL::ValueAs<bool>(co_await InvokeAsync(binding->request, true));
    } catch (...) {
        failure = std::current_exception();
    }
    if (state_->binding == binding)
        state_->binding.reset();
    OPENSSL_cleanse(binding->permKey.data(), binding->permKey.size());
    if (failure)
        std::rethrow_exception(failure);
    if (!bound)
        throw HalyardException(fmt::format("DC {} did not bind the temporary key {:016X}",
                                           state_->dcSession->DcID(), uint64_t(tempId)));
    if (state_->dcSession->TempKey && state_->dcSession->TempKey->Id == tempId)
        state_->dcSession->TempKey->Bound = true;
    Logf(2, "{}>Bound temporary key {:016X}", LogTag(), uint64_t(tempId));
}

void Client::SealBindingFor(const TL::IObject* message, int64_t msgId) {
    if (!state_->binding || message != state_->binding->request.get())
        return;
    // Sent again under a new msg_id, it is sealed again for that one.
    state_->binding->request->encrypted_message =
        Encryption::SealBindingMessage(state_->binding->inner, msgId, state_->binding->permKey);
}

bool Client::IsStaleBinding(const TL::IObject* message) const {
    return dynamic_cast<const TL::Methods::Auth_BindTempAuthKey*>(message) &&
           (!state_->binding || message != state_->binding->request.get());
}

void Client::ScheduleTemporaryKeyRenewal(const std::shared_ptr<Connection>& connection) {
    Spawn(RenewTemporaryKeyAsync(connection));
}

awaitable<void> Client::RenewTemporaryKeyAsync(std::shared_ptr<Connection> connection) {
    if (!state_->dcSession->TempKey)
        co_return;
    int64_t keyId = state_->dcSession->TempKey->Id;
    int64_t lifetime = std::max(TemporaryKeyLifetime, 1);
    int64_t dueMs = RemainingMs(*state_->dcSession) - RenewalLeadMs(lifetime);
    CancellationToken token = connection->Token();
    // Another replacement under way makes a connection of its own, with a key checked anew.
    auto superseded = [&] {
        return token.IsCancelled() || connection != state_->connection || Replacing() || state_->disposed ||
               state_->disposing || !state_->dcSession->TempKey || state_->dcSession->TempKey->Id != keyId;
    };
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
    auto stopTimer = token.Register([timer] { timer->cancel(); });
    timer->expires_after(std::chrono::milliseconds(std::max<int64_t>(dueMs, 0)));
    try {
        co_await timer->async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        co_return; // the connection went first: its successor renews its own key
    }
    if (superseded())
        co_return;
    // Calls in flight may finish first while the key has time left: sent again on the new
    // connection, one the server had already acted on would be acted on twice.
    auto drainUntil =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RenewalLeadMs(lifetime) / 2);
    while (!state_->messages->pendingRequests.empty() && std::chrono::steady_clock::now() < drainUntil) {
        timer->expires_after(std::chrono::milliseconds(20));
        try {
            co_await timer->async_wait(boost::asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            co_return;
        }
    }
    if (superseded())
        co_return;
    Logf(2, "{}>The temporary key {:016X} is due for renewal", LogTag(), uint64_t(keyId));
    try {
        Replacement how{
            SendAgainBecause(fmt::format("DC {} renewed its temporary key", state_->dcSession->DcID()))};
        co_await ReplaceConnectionAsync(std::move(how), RenewTemporaryKeyStepsAsync());
    } catch (...) {
        // Its calls were told; the next call connects again.
        Logf(4, "{}>Could not renew the temporary key: {}", LogTag(),
             DescribeException(std::current_exception()));
    }
}

awaitable<bool> Client::RenewTemporaryKeyStepsAsync() {
    state_->dcSession->DropTempKey();
    TemporaryKeyChanged();
    co_await ConnectAsync();
    co_return true;
}

bool Client::ForgetLostTemporaryKey(std::exception_ptr failure) {
    // Keys lost as fast as they are made: the data centre cannot keep one, and making more loops.
    if (++state_->tempKeysLostInARow > std::max(ReconnectCycle, 1))
        throw HalyardException(fmt::format("DC {} lost {} temporary keys in a row; not making another",
                                           state_->dcSession->DcID(), state_->tempKeysLostInARow - 1),
                               failure);
    Logf(3, "{}>The data centre no longer knows the temporary key {:016X}: making a new one", LogTag(),
         uint64_t(state_->dcSession->TempKey->Id));
    state_->dcSession->DropTempKey();
    TemporaryKeyChanged();
    return true;
}

} // namespace Halyard
