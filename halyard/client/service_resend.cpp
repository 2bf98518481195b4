// Messages sent again under new identifiers: those the server refused for a reason corrected
// since, and those it asks for again.

#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

awaitable<void> Client::ResendAsync(std::vector<Resend> resends) {
    for (auto& resend : resends) {
        // Answered meanwhile (a recovery's ReactorError sent it again already): nothing to do.
        if (resend.rpc && resend.rpc->completion.IsCompleted())
            continue;
        try {
            co_await SendAsync(resend.body, resend.content, resend.rpc);
        } catch (...) {
            // The connection broke: its recovery sends again what is still pending.
            co_return;
        }
        auto it = state_->messages->pendingRequests.find(resend.oldId);
        if (it != state_->messages->pendingRequests.end() &&
            (!resend.rpc || (it->second == resend.rpc && resend.rpc->msgId != resend.oldId)))
            state_->messages->pendingRequests.erase(it);
    }
}

void Client::OnResendRequest(const Incoming& message, const TL::MsgResendReq& request) {
    std::vector<Resend> resends;
    bool unknown = false;
    for (int64_t id : request.msg_ids) {
        std::vector<std::shared_ptr<Rpc>> named = state_->messages->RequestsSentIn(id);
        if (named.empty())
            unknown = true;
        for (auto& rpc : named)
            if (std::none_of(resends.begin(), resends.end(), [&](const Resend& r) { return r.rpc == rpc; }))
                resends.push_back({rpc->message, true, rpc, rpc->msgId});
    }
    Logf(3, "{}>The server asks for {} messages again: sending {} requests again", LogTag(),
         request.msg_ids.size(), resends.size());
    // Messages answered already, forgotten, or not ours to send: the server learns their state,
    // as if it had asked for that.
    if (unknown)
        SendStateInfo(message.msgId, request.msg_ids);
    if (!resends.empty())
        Spawn(ResendAsync(std::move(resends)));
}

} // namespace Halyard
