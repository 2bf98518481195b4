// A data centre that no longer knows the authorization key (transport error -404): the key is
// dropped, a new one is made on the next connection and signed in as the old one was. The rest of
// the session stays. The media side of a data centre shares the plain side's key, so a -404 there
// means the data centre lost that key: the plain side's client makes the new one and the media
// side takes it, since a key made on the media side alone could not be signed in (an authorization
// is not exported to the data centre it comes from).

#include "halyard/client/dc_options.h"
#include "halyard/client/internal.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

// What the calls that go out again on the new key's connection are told.
std::string NewKeyReason(int dc) {
    return fmt::format("DC {} got a new authorization key", dc);
}

bool KeyNotFound(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransportError& e) {
        return e.ErrorCode == 404;
    } catch (...) {
        return false;
    }
}

// Forgets the key and everything that belonged to it: its salts, its sign-in and its MTProto
// session. The data centre, the clock offset and the message-id counter stay.
void DropKey(DCSession& dcSession) {
    dcSession.DropTempKey();
    std::fill(dcSession.AuthKey.begin(), dcSession.AuthKey.end(), 0);
    dcSession.AuthKey.clear();
    dcSession.AuthKeyId = 0;
    dcSession.UserId = 0;
    dcSession.Salt = dcSession.OldSalt = 0;
    dcSession.Salts.reset();
    dcSession.Layer = 0;
    dcSession.RecentMsgIds.reset();
    dcSession.RecentMsgIdsPos = 0;
    dcSession.Renew();
}

bool MediaSide(const DCSession& dcSession) {
    return dcSession.DataCenter && (FlagsOf(*dcSession.DataCenter) & DcMediaOnly) != 0;
}

} // namespace

awaitable<bool> Client::ReplaceForgottenKeyAsync(std::exception_ptr failure) {
    if (HttpClient || state_->dcSession->AuthKeyId == 0 || !KeyNotFound(failure))
        co_return false;
    // temp_key.cpp: the key the messages went under is the temporary one; the permanent key and
    // its sign-in stay.
    if (state_->dcSession->TempKey)
        co_return ForgetLostTemporaryKey(failure);
    int64_t lost = state_->dcSession->AuthKeyId;
    int dc = state_->dcSession->DcID();
    // The key was made (or taken) a moment ago, by a replacement still under way or with nothing
    // received under it since: making yet another would only loop.
    if (state_->keyReplacement &&
        (!state_->keyReplacement->IsCompleted() || !state_->dcSession->RecentMsgIds))
        throw HalyardException(
            fmt::format(
                "DC {} does not know the authorization key it has just made either; not making another", dc),
            failure);
    Logf(3, "{}>The data centre no longer knows the authorization key {:016X}: making a new one", LogTag(),
         uint64_t(lost));
    if (!MediaSide(*state_->dcSession)) {
        co_await ReplaceKeyAsync(lost, true);
        co_return true;
    }
    auto found = state_->session->DCSessions.find(dc);
    std::shared_ptr<DCSession> plain = found != state_->session->DCSessions.end() ? found->second : nullptr;
    Client* owner = plain ? plain->Owner : nullptr;
    if (!owner || owner == this)
        throw HalyardException(
            fmt::format("DC {} no longer knows the authorization key its media side shares with it, and no "
                        "client of DC {} is there to make a new one",
                        dc, dc),
            failure);
    // Shares the plain side's replacement: under way already, or made now.
    co_await owner->ReplaceKeyAsync(lost, false);
    if (plain->AuthKeyId == 0 || plain->AuthKeyId == lost)
        throw HalyardException(fmt::format("DC {} has no new authorization key for its media side", dc),
                               failure);
    if (state_->dcSession->AuthKeyId != plain->AuthKeyId)
        co_await TakeKeyAsync(*plain);
    co_return true;
}

awaitable<void> Client::ReplaceKeyAsync(int64_t lostKeyId, bool byReactor) {
    if (state_->keyReplacement && !state_->keyReplacement->IsCompleted()) {
        Completion<void> underWay = *state_->keyReplacement;
        co_await underWay.Wait();
        co_return;
    }
    if (state_->dcSession->AuthKeyId != lostKeyId)
        co_return; // replaced already
    if (state_->disposed || state_->disposing)
        throw ObjectDisposedError("Halyard.Client was disposed");
    Completion<void> done;
    state_->keyReplacement = done;
    // Whoever shared the key: the media side of this data centre, with or without a client.
    std::vector<std::shared_ptr<DCSession>> sharing;
    for (auto& [number, other] : state_->session->DCSessions)
        if (other && other != state_->dcSession && other->AuthKeyId == lostKeyId)
            sharing.push_back(other);
    int64_t userId = state_->dcSession->UserId;
    std::exception_ptr failure;
    try {
        if (byReactor)
            co_await MakeNewKeyAsync(std::move(sharing), userId);
        else {
            // A connection still up on the lost key goes; the calls on it go again on the new one.
            Replacement how{SendAgainBecause(NewKeyReason(state_->dcSession->DcID()))};
            co_await ReplaceConnectionAsync(std::move(how), MakeNewKeyAsync(std::move(sharing), userId));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        done.TrySetException(failure);
        std::rethrow_exception(failure);
    }
    done.TrySetResult();
}

awaitable<bool> Client::MakeNewKeyAsync(std::vector<std::shared_ptr<DCSession>> sharing, int64_t userId) {
    DropKey(*state_->dcSession);
    for (auto& other : sharing)
        if (!other->Owner)
            DropKey(*other);
    SaveSession();
    co_await ConnectAsync();
    co_await SignInAgainAsync(userId);
    for (auto& other : sharing) {
        if (other->Owner && other->Owner != this) {
            // Its own calls learn of its failure; this data centre's key is made all the same.
            try {
                co_await other->Owner->TakeKeyAsync(*state_->dcSession);
            } catch (...) {
                Logf(4, "{}>Could not connect again with the new key: {}", other->Owner->LogTag(),
                     DescribeException(std::current_exception()));
            }
        } else if (!other->Owner) {
            other->AuthKey = state_->dcSession->AuthKey;
            other->AuthKeyId = state_->dcSession->AuthKeyId;
            other->UserId = state_->dcSession->UserId;
        }
    }
    SaveSession();
    co_return true;
}

awaitable<void> Client::SignInAgainAsync(int64_t userId) {
    if (userId == 0)
        co_return; // nothing was signed in on the lost key
    if (IsMainDC()) {
        if (state_->signInToken) {
            Logf(3, "{}>Signing the bot in again on the new key", LogTag());
            co_await ImportBotAuthorizationAsync(*state_->signInToken);
            co_return;
        }
        // A sign-in this run did not make (a user's) cannot be made again here.
        Logf(4, "{}>The new key is not signed in: user {} must sign in again", LogTag(), userId);
        state_->session->UserId = 0;
        state_->user.reset();
        SaveSession();
        co_return;
    }
    // Another data centre: the main one's authorization, exported and imported on the new key.
    auto main = state_->session->DCSessions.find(state_->session->MainDC);
    Client* mainClient =
        main != state_->session->DCSessions.end() && main->second ? main->second->Owner : nullptr;
    if (!mainClient || mainClient == this || state_->session->UserId == 0) {
        Logf(4, "{}>The new key is not signed in: no signed-in main data centre to export from", LogTag());
        co_return;
    }
    auto exported = co_await mainClient->ExportAuthorizationAsync(state_->dcSession->DcID());
    co_await ImportAuthorizationAsync(*this, *exported, *state_->dcSession);
}

awaitable<void> Client::TakeKeyAsync(const DCSession& from) {
    // A connect or recovery of its own under way is left alone: it meets the -404 and comes for
    // the new key itself, whereas a reset here would end that connect and the calls waiting on it.
    if (state_->connectTask &&
        (!state_->connectTask->IsCompleted() || (!state_->connectTask->Failure() && Replacing())))
        co_return;
    // A connection up on the lost key is made again on the new one; the calls on it go again.
    if (!state_->connectTask || state_->connectTask->Failure()) {
        AdoptKey(from);
        co_return;
    }
    Replacement how{SendAgainBecause(NewKeyReason(state_->dcSession->DcID()))};
    co_await ReplaceConnectionAsync(std::move(how), AdoptKeyAndConnectAsync(from));
}

awaitable<bool> Client::AdoptKeyAndConnectAsync(const DCSession& from) {
    AdoptKey(from);
    co_await ConnectAsync();
    co_return true;
}

void Client::AdoptKey(const DCSession& from) {
    DropKey(*state_->dcSession);
    // Taken from a replacement: lost again before anything arrives under it, it is not taken again.
    state_->keyReplacement.emplace();
    state_->keyReplacement->TrySetResult();
    state_->dcSession->AuthKey = from.AuthKey;
    state_->dcSession->AuthKeyId = from.AuthKeyId;
    state_->dcSession->UserId = from.UserId;
    SaveSession();
}

} // namespace Halyard
