#pragma once

#include <optional>
#include <string>

namespace Brightwave {

// An environment variable: none when unset, possibly empty when set.
std::optional<std::string> GetEnv(const char* name);

// The variable's value, or `fallback` when it is unset or empty.
std::string GetEnvOr(const char* name, const std::string& fallback);

} // namespace Brightwave
