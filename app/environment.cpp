#include "app/environment.h"

#include <cstdlib>

namespace Brightwave {

std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::string GetEnvOr(const char* name, const std::string& fallback) {
    auto value = GetEnv(name);
    return value && !value->empty() ? *value : fallback;
}

} // namespace Brightwave
