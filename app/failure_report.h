#pragma once

#include <exception>
#include <string>

namespace Halyard {
class RpcException;
}

namespace Brightwave {

// One line naming a failure and its causes, for standard error.
std::string DescribeFailure(const std::exception_ptr& error);

// A server error as the user needs it: its code, its name with the number put back, and what the
// error means where that is known ("server error 420 FLOOD_WAIT_120: Telegram asks to wait 120 s").
std::string DescribeServerError(const Halyard::RpcException& e);

} // namespace Brightwave
