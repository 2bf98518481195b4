#include "app/channel_env.h"

#include "app/environment.h"
#include "app/icon_download.h"
#include "halyard/util/encoding.h"
#include "halyard/util/errors.h"

#include <climits>
#include <stdexcept>

namespace Brightwave {

int64_t ParseInt64(std::string_view text, std::string_view what) {
    // The library's lenient decimal, with messages that name the variable.
    try {
        return Halyard::Helpers::ParseInt64(text);
    } catch (const Halyard::FormatError&) {
        throw Halyard::FormatError(std::string(what) + " is not a number: '" +
                                   std::string(Halyard::Helpers::TrimAsciiSpace(text)) + "'");
    } catch (const std::overflow_error&) {
        throw std::overflow_error(std::string(what) + " is out of the range of a 64-bit integer: '" +
                                  std::string(Halyard::Helpers::TrimAsciiSpace(text)) + "'");
    }
}

int64_t RequireInt64Env(const char* name) {
    auto value = GetEnv(name);
    if (!value)
        throw std::invalid_argument(std::string("The environment variable ") + name + " is not set");
    if (value->empty())
        throw std::invalid_argument(std::string("The environment variable ") + name + " is empty");
    return ParseInt64(*value, name);
}

int64_t SecondsSetting(const char* name, int64_t fallback) {
    auto value = GetEnv(name);
    if (!value || value->empty())
        return fallback;
    int64_t seconds = 0;
    try {
        seconds = ParseInt64(*value, name);
    } catch (const std::overflow_error&) {
        seconds = INT64_MAX; // reported as out of range below
    }
    if (seconds <= 0 || seconds > MaxRunTimeoutSeconds)
        throw std::invalid_argument(std::string(name) + " must be a number of seconds from 1 to " +
                                    std::to_string(MaxRunTimeoutSeconds) + ", not '" + *value + "'");
    return seconds;
}

int64_t RunTimeoutSeconds() {
    return SecondsSetting("BRIGHTWAVE_TIMEOUT", 1800);
}

std::chrono::seconds IconTimeoutSetting() {
    return std::chrono::seconds(SecondsSetting("BRIGHTWAVE_ICON_TIMEOUT", kDefaultIconTimeout.count()));
}

} // namespace Brightwave
