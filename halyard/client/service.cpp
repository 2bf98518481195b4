// Service messages and RPC results: a received message goes, with its identifiers, to the handler
// of its kind (service_*.cpp); the bare answers of a key exchange, containers and the server
// salts are handled here.

#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

bool MatchesType(const TL::Value& value, const TL::TypeDesc& type) {
    if (type.Kind == TL::TypeKind::Object) {
        auto object = value.Object();
        return object && (!type.Class || TL::IsInstanceOf(*object, *type.Class));
    }
    return !value.IsNull();
}

} // namespace

awaitable<void> Client::HandleMessageAsync(Incoming message) {
    const TL::ObjectPtr& object = message.body;
    if (state_->messages->bareRequest) {
        auto rpc = state_->messages->PullPendingRequest(state_->messages->bareRequest->msgId);
        if (rpc && MatchesType(TL::Value(object), rpc->resultType)) {
            state_->messages->bareRequest.reset();
            rpc->completion.TrySetResult(TL::Value(object));
            co_return;
        }
        if (state_->dcSession->KeyIdInUse() == 0)
            throw HalyardException("Received a " + ShortTypeName(object.get()) +
                                   " incompatible with expected bare " +
                                   (rpc ? rpc->resultType.Name() : std::string()));
        state_->messages->pendingRequests[state_->messages->bareRequest->msgId] =
            state_->messages->bareRequest;
    }
    if (!object)
        co_return;
    if (auto container = std::dynamic_pointer_cast<TL::MsgContainer>(object)) {
        for (const auto& item : container->messages)
            if (item.body) {
                Incoming inner{item.msg_id, item.seqno, item.body};
                co_await HandleMessageAsync(std::move(inner));
            }
    } else if (auto ping = std::dynamic_pointer_cast<TL::Methods::Ping>(object)) {
        OnPing(message, *ping);
    } else if (auto pong = std::dynamic_pointer_cast<TL::Pong>(object)) {
        OnPong(pong);
    } else if (auto salts = std::dynamic_pointer_cast<TL::FutureSalts>(object)) {
        OnFutureSalts(salts);
    } else if (std::dynamic_pointer_cast<RpcResult>(object) ||
               std::dynamic_pointer_cast<TL::MsgsAck>(object)) {
        // Results were delivered while reading; the server's acknowledgements are not tracked.
    } else if (std::dynamic_pointer_cast<TL::BadMsgNotificationBase>(object)) {
        co_await HandleBadMsgAsync(std::move(message));
    } else if (auto resend = std::dynamic_pointer_cast<TL::MsgResendReq>(object)) {
        OnResendRequest(message, *resend);
    } else if (auto state = std::dynamic_pointer_cast<TL::MsgsStateReq>(object)) {
        OnStateRequest(message, *state);
    } else if (auto notice = std::dynamic_pointer_cast<TL::MsgDetailedInfoBase>(object)) {
        OnDetailedInfo(*notice);
    } else if (auto destroyed = std::dynamic_pointer_cast<TL::DestroySessionRes>(object)) {
        OnDestroySessionResult(destroyed);
    } else
        RaiseUpdates(object);
}

void Client::OnFutureSalts(const std::shared_ptr<TL::FutureSalts>& salts) {
    if (auto rpc = state_->messages->PullPendingRequest(salts->req_msg_id))
        rpc->completion.TrySetResult(TL::Value(TL::ObjectPtr(salts)));
    else
        RaiseUpdates(salts);
}

void Client::CheckSalt() {
    DCSession& s = *state_->dcSession;
    if (!s.Salts)
        s.Salts.emplace();
    auto& salts = *s.Salts;
    if (!salts.empty()) {
        if (std::prev(salts.end())->first == TL::MaxDateTime)
            return;
        auto now = std::chrono::floor<std::chrono::seconds>(
            std::chrono::system_clock::now() + std::chrono::microseconds(s.ServerTimeOffset / 10));
        bool removed = false;
        while (salts.size() > 1 && std::next(salts.begin())->first < now) {
            salts.erase(salts.begin());
            s.OldSalt = s.Salt;
            s.Salt = salts.begin()->second;
            removed = true;
        }
        if (removed)
            SaveSession();
        if (salts.size() > 48)
            return;
    }
    salts[TL::MaxDateTime] = 0;
    Spawn(RequestFutureSaltsAsync());
}

awaitable<void> Client::RequestFutureSaltsAsync() {
    std::shared_ptr<DCSession> s = state_->dcSession;
    // Asked on the connection that noticed the need; a reset client is not connected again for it.
    std::shared_ptr<Connection> connection = state_->connection;
    try {
        co_await DelayAsync(std::chrono::milliseconds(5000));
        if (connection->IsCancelled() || !state_->connectTask)
            co_return;
        auto request = std::make_shared<TL::Methods::GetFutureSalts>();
        request->num = 128;
        std::exception_ptr failure;
        std::shared_ptr<TL::FutureSalts> answer;
        try {
            answer = TL::ValueAs<std::shared_ptr<TL::FutureSalts>>(co_await Invoke(request));
        } catch (...) {
            failure = std::current_exception();
        }
        if (s->Salts)
            s->Salts->erase(TL::MaxDateTime);
        if (failure || !answer)
            co_return;
        if (!s->Salts)
            s->Salts.emplace();
        for (const auto& salt : answer->salts)
            (*s->Salts)[salt->valid_since] = salt->salt;
        s->OldSalt = s->Salt;
        if (!s->Salts->empty())
            s->Salt = s->Salts->begin()->second;
        SaveSession();
    } catch (...) {
        // A background continuation reports to no one.
    }
}

} // namespace Halyard
