// The MTProto session: renewed when the server refuses a sequence number (32, 33), and the
// answers to destroy_session.

#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

awaitable<Client::AfterRefusal> Client::RenewSessionAsync(Refusal refusal) {
    // The first content message of a session cannot be out of order: nothing to renew.
    if (state_->dcSession->SeqCount <= 1)
        co_return AfterRefusal::Fail;
    std::vector<std::shared_ptr<Rpc>> refused = state_->messages->RequestsSentIn(refusal.msgId);
    // A replacement of the connection, as a recovery's: the calls whose wait for the send lock the
    // reset ends are answered in the steps and go again instead of failing.
    Replacement how;
    how.byReactor = true;
    co_await ReplaceConnectionAsync(std::move(how), StartNewSessionAsync(refusal, refused));
    if (refusal.last)
        co_return AfterRefusal::SendAgain;
    co_return refused.empty() ? AfterRefusal::Fail : AfterRefusal::Nothing;
}

awaitable<bool> Client::StartNewSessionAsync(Refusal refusal, std::vector<std::shared_ptr<Rpc>> refused) {
    state_->dcSession->Renew();
    // Identifiers of the old session mean nothing in the new one.
    state_->messages->pendingAcks.clear();
    // The old session's answers will not come: every other call still waiting sends again in the
    // new one, the refused one too, once the connection is ready. Only those the last message
    // carried are sent again by the renewal's caller, but for a set-up's: the new connection makes
    // its own set-up, and a binding sealed for the old session would be refused.
    auto stale = std::move(state_->messages->pendingRequests);
    state_->messages->pendingRequests.clear();
    auto again = std::make_shared<ReactorError>(std::make_exception_ptr(BadMsgError(refusal.code)));
    for (auto& [id, rpc] : stale) {
        bool kept =
            refusal.last && !rpc->setUp && std::find(refused.begin(), refused.end(), rpc) != refused.end();
        if (kept)
            state_->messages->pendingRequests[id] = rpc;
        else if (id == rpc->msgId)
            rpc->completion.TrySetResult(TL::Value(TL::ObjectPtr(again)));
    }
    co_await ConnectAsync();
    co_return true;
}

namespace {

// The session a destroy_session request names, when the message is one (wrapped or not).
std::optional<int64_t> DestroyedSession(const TL::ObjectPtr& message) {
    TL::ObjectPtr request = message;
    if (auto wrapped = std::dynamic_pointer_cast<TL::Methods::InvokeWithoutUpdates<TL::Value>>(request))
        request = wrapped->query;
    if (auto destroy = std::dynamic_pointer_cast<TL::Methods::DestroySession>(request))
        return destroy->session_id;
    return std::nullopt;
}

} // namespace

void Client::OnDestroySessionResult(const std::shared_ptr<TL::DestroySessionRes>& result) {
    auto ok = std::dynamic_pointer_cast<TL::DestroySessionOk>(result);
    int64_t sessionId =
        ok ? ok->session_id : std::static_pointer_cast<TL::DestroySessionNone>(result)->session_id;
    Logf(2, "{}>Session {:016X} {}", LogTag(), uint64_t(sessionId),
         ok ? "destroyed" : "was not known to the data centre");
    for (const auto& [id, rpc] : state_->messages->pendingRequests)
        if (id == rpc->msgId && DestroyedSession(rpc->message) == sessionId) {
            state_->messages->PullPendingRequest(id)->completion.TrySetResult(
                TL::Value(TL::ObjectPtr(result)));
            return;
        }
    RaiseUpdates(result);
}

} // namespace Halyard
