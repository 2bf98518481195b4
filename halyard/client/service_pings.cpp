// Pings: the server's are answered with a pong naming them; a pong answers the ping of the
// keep-alive or of a caller.

#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"

namespace Halyard {

using namespace Internal;

void Client::OnPing(const Incoming& message, const TL::Methods::Ping& ping) {
    auto pong = std::make_shared<TL::Pong>();
    pong->msg_id = message.msgId;
    pong->ping_id = ping.ping_id;
    Spawn(SendDetachedAsync(pong));
}

void Client::OnPong(const std::shared_ptr<TL::Pong>& pong) {
    if (auto rpc = state_->messages->PullPendingRequest(pong->msg_id))
        rpc->completion.TrySetResult(TL::Value(TL::ObjectPtr(pong)));
    RaiseUpdates(pong);
}

} // namespace Halyard
