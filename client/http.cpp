// HTTP mode: each packet is the body of one POST and each response body one incoming packet.
// Not available in this build: a client given an HTTP transport fails clearly when it sends.

#include "client/internal.h"

namespace Halyard {

using boost::asio::awaitable;

awaitable<void> Client::SendReceiveHttpAsync(std::vector<uint8_t>) {
    throw NotImplementedError("HTTP transport is not available in this build");
    co_return;
}

awaitable<void> Client::HttpWaitAsync(std::shared_ptr<TL::Methods::HttpWait>) {
    throw NotImplementedError("HTTP transport is not available in this build");
    co_return;
}

} // namespace Halyard
