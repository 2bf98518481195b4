// The server's questions about the messages it sent (msgs_state_req), and its notices of answers
// it holds for us (msg_detailed_info, msg_new_detailed_info).

#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

namespace Halyard {

using namespace Internal;

void Client::OnStateRequest(const Incoming& message, const TL::MsgsStateReq& request) {
    SendStateInfo(message.msgId, request.msg_ids);
}

void Client::SendStateInfo(int64_t reqMsgId, const std::vector<int64_t>& msgIds) {
    auto info = std::make_shared<TL::MsgsStateInfo>();
    info->req_msg_id = reqMsgId;
    info->info = state_->messages->StatesOf(msgIds);
    Spawn(SendDetachedAsync(info));
}

void Client::OnDetailedInfo(const TL::MsgDetailedInfoBase& notice) {
    int64_t answerId;
    // An answer to a request of ours is wanted while the request waits; any other message the
    // server holds (an update) is.
    bool wanted = true;
    if (auto info = dynamic_cast<const TL::MsgDetailedInfo*>(&notice)) {
        answerId = info->answer_msg_id;
        wanted = !state_->messages->RequestsSentIn(info->msg_id).empty();
    } else
        answerId = static_cast<const TL::MsgNewDetailedInfo&>(notice).answer_msg_id;
    if (wanted && !state_->messages->Received(answerId)) {
        Logf(2, "{}>Asking for the held message {:X} again", LogTag(), uint64_t(answerId));
        auto again = std::make_shared<TL::MsgResendReq>();
        again->msg_ids = {answerId};
        Spawn(SendDetachedAsync(again));
        return;
    }
    // Acknowledged at once, so that the server stops holding it; no later message need carry it.
    auto& owed = state_->messages->pendingAcks;
    owed.erase(std::remove(owed.begin(), owed.end(), answerId), owed.end());
    auto ack = std::make_shared<TL::MsgsAck>();
    ack->msg_ids = {answerId};
    Spawn(SendDetachedAsync(ack));
}

} // namespace Halyard
