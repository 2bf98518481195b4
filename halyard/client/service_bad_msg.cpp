// Refused messages (bad_msg_notification, bad_server_salt): the correction each code calls for,
// then the refused message goes again, or the requests it carried fail.

#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

// The server takes identifiers up to 30 seconds ahead of its clock; a margin covers the transit.
constexpr int64_t MaxIdLeadTicks = 25 * Wire::TicksPerSecond;

} // namespace

awaitable<void> Client::HandleBadMsgAsync(Incoming message) {
    Refusal refusal;
    refusal.notification = message.body;
    if (auto plain = std::dynamic_pointer_cast<TL::BadMsgNotification>(message.body)) {
        refusal.msgId = plain->bad_msg_id;
        refusal.code = plain->error_code;
    } else {
        auto salt = std::static_pointer_cast<TL::BadServerSalt>(message.body);
        refusal.msgId = salt->bad_msg_id;
        refusal.code = salt->error_code;
    }
    // Read without the send lock: the reactor waiting for it behind a write that never ends would
    // never read the break that ends that write. The last message is recorded before its write.
    refusal.last = refusal.msgId == state_->dcSession->LastMsgId;
    refusal.lastSent = state_->lastSentMessage;
    Logf(refusal.code == 48 ? 2 : 4, "BadMsgNotification {} for msg #{}", refusal.code,
         Wire::MsgTag(refusal.msgId));
    AfterRefusal next = AfterRefusal::Fail;
    switch (refusal.code) {
    case 16:
    case 17:
        CorrectClock();
        next = AfterRefusal::SendAgain;
        break;
    case 32:
    case 33:
        next = co_await RenewSessionAsync(refusal);
        break;
    case 48: {
        auto badSalt = std::dynamic_pointer_cast<TL::BadServerSalt>(message.body);
        if (!badSalt)
            throw InvalidCastError("Unable to cast object of type '" + std::string(message.body->TypeName()) +
                                   "' to type 'BadServerSalt'.");
        AdoptServerSalt(*badSalt);
        next = AfterRefusal::SendAgain;
        break;
    }
    default:
        break;
    }
    if (next == AfterRefusal::SendAgain)
        SendRefusedAgain(refusal);
    else if (next == AfterRefusal::Fail)
        FailRefused(refusal);
}

void Client::CorrectClock() {
    int64_t now = Wire::NowTicks();
    int64_t offset =
        (state_->messages->LastReceivedMsgId() >> 32) * Wire::TicksPerSecond + Wire::UnixEpochTicks - now;
    state_->dcSession->ServerTimeOffset = offset;
    // Identifiers keep rising above those already sent, which the server may have accepted (a
    // later one with a lower identifier but higher seq_no it refuses with 33). Only when the last
    // one lies beyond what the corrected clock lets the server take does issuing start again from
    // that clock: everything that far ahead was refused anyway.
    if (state_->messages->MsgIdToStamp(state_->dcSession->LastMsgId) - now > MaxIdLeadTicks)
        state_->dcSession->LastMsgId = 0;
    Logf(
        1, "Time offset: {} | Server: {} UTC | Local: {} UTC", offset,
        Wire::FormatTimeOfDay(state_->messages->MsgIdToStamp(state_->messages->LastReceivedMsgId()) + offset),
        Wire::FormatTimeOfDay(now));
}

void Client::AdoptServerSalt(const TL::BadServerSalt& notification) {
    state_->dcSession->OldSalt = state_->dcSession->Salt;
    state_->dcSession->Salt = notification.new_server_salt;
    SaveSession();
    CheckSalt();
}

void Client::SendRefusedAgain(const Refusal& refusal) {
    // The resends go out beside the reactor, which must keep reading: waiting for the send lock
    // behind a write that a broken connection never ends, it would not see the break that ends it.
    std::vector<Resend> resends;
    if (refusal.last) {
        std::vector<TL::_Message> items;
        if (auto sent = std::dynamic_pointer_cast<TL::MsgContainer>(refusal.lastSent))
            items = sent->messages;
        if (items.empty() && IsStaleBinding(refusal.lastSent.get()))
            return;
        if (items.empty()) {
            auto it = state_->messages->pendingRequests.find(refusal.msgId);
            resends.push_back({refusal.lastSent, true,
                               it != state_->messages->pendingRequests.end() ? it->second : nullptr,
                               refusal.msgId});
        } else {
            // A container sent again would carry items older than its new identifier's clock,
            // which a server refuses; its messages go again one by one under new identifiers, the
            // acknowledgements back to the list they came from.
            for (auto& item : items) {
                if (auto ack = std::dynamic_pointer_cast<TL::MsgsAck>(item.body)) {
                    state_->messages->pendingAcks.insert(state_->messages->pendingAcks.begin(),
                                                         ack->msg_ids.begin(), ack->msg_ids.end());
                    continue;
                }
                if (std::dynamic_pointer_cast<TL::Methods::HttpWait>(item.body) ||
                    IsStaleBinding(item.body.get()))
                    continue;
                auto it = state_->messages->pendingRequests.find(item.msg_id);
                resends.push_back({item.body, item.seqno % 2 != 0,
                                   it != state_->messages->pendingRequests.end() ? it->second : nullptr,
                                   item.msg_id});
            }
        }
    } else {
        // A message refused while others followed it: the requests it carried go again under new
        // identifiers; failing them would end a call for a routine correction.
        std::vector<std::shared_ptr<Rpc>> named = state_->messages->RequestsSentIn(refusal.msgId);
        if (named.empty()) {
            FailRefused(refusal);
            return;
        }
        for (auto& rpc : named)
            resends.push_back({rpc->message, true, rpc, rpc->msgId});
    }
    if (!resends.empty())
        Spawn(ResendAsync(std::move(resends)));
}

void Client::FailRefused(const Refusal& refusal) {
    // A refused container fails the requests it carried, as a refused request fails itself:
    // nothing else would answer them.
    std::vector<std::shared_ptr<Rpc>> refused = state_->messages->RequestsSentIn(refusal.msgId);
    if (auto direct = state_->messages->pendingRequests.find(refusal.msgId);
        refused.empty() && direct != state_->messages->pendingRequests.end())
        refused.push_back(direct->second);
    if (refused.empty())
        RaiseUpdates(refusal.notification);
    auto failure = std::make_exception_ptr(BadMsgError(refusal.code));
    for (auto& rpc : refused) {
        if (!state_->messages->ErasePendingRequest(rpc))
            state_->messages->pendingRequests.erase(refusal.msgId);
        if (state_->messages->bareRequest == rpc)
            state_->messages->bareRequest.reset();
        rpc->completion.TrySetException(failure);
    }
}

} // namespace Halyard
