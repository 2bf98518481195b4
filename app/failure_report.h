#pragma once

#include <exception>
#include <string>

namespace Brightwave {

// One line naming a failure and its causes, for standard error.
std::string DescribeFailure(const std::exception_ptr& error);

} // namespace Brightwave
