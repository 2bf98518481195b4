// The parts of DCSession that read its DC option.

#include "halyard/session/session.h"

#include "halyard/tl/schema/types.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <boost/asio/ip/address.hpp>

namespace Halyard {

int32_t Session::DCSession::DcID() const {
    return DataCenter ? DataCenter->id : 0;
}

std::optional<boost::asio::ip::tcp::endpoint> Session::DCSession::EndPoint() const {
    if (!DataCenter)
        return std::nullopt;
    auto address = boost::asio::ip::make_address(DataCenter->ip_address);
    return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(DataCenter->port));
}

void Session::DCSession::Renew() {
    Logf(3, "Renewing session on DC {}...", DcID());
    Id = Helpers::RandomLong();
    SeqCount = 0;
    LastMsgId = 0;
}

} // namespace Halyard
