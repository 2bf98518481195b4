#include "app/channel_env.h"

#include "app/environment.h"
#include "halyard/util/errors.h"

#include <charconv>
#include <stdexcept>

namespace Brightwave {

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

int64_t ParseInt64(std::string_view text, std::string_view what) {
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    std::string_view digits = text;
    // One sign at most: from_chars takes "-" itself, so a "+" is stripped only when no sign follows.
    if (!digits.empty() && digits.front() == '+' && digits.size() > 1 && digits[1] != '-')
        digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '-' && digits.size() == 1))
        throw Halyard::FormatError(std::string(what) + " is not a number: '" + std::string(text) + "'");
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range)
        throw std::overflow_error(std::string(what) + " is out of the range of a 64-bit integer: '" +
                                  std::string(text) + "'");
    if (ec != std::errc() || end != digits.data() + digits.size())
        throw Halyard::FormatError(std::string(what) + " is not a number: '" + std::string(text) + "'");
    return value;
}

int64_t RequireInt64Env(const char* name) {
    auto value = GetEnv(name);
    if (!value)
        throw std::invalid_argument(std::string("The environment variable ") + name + " is not set");
    if (value->empty())
        throw std::invalid_argument(std::string("The environment variable ") + name + " is empty");
    return ParseInt64(*value, name);
}

int64_t RunTimeoutSeconds() {
    auto value = GetEnv("BRIGHTWAVE_TIMEOUT");
    if (!value || value->empty())
        return 1800;
    int64_t seconds = 0;
    try {
        seconds = ParseInt64(*value, "BRIGHTWAVE_TIMEOUT");
    } catch (const std::overflow_error&) {
        seconds = INT64_MAX; // reported as out of range below
    }
    if (seconds <= 0 || seconds > MaxRunTimeoutSeconds)
        throw std::invalid_argument("BRIGHTWAVE_TIMEOUT must be a number of seconds from 1 to " +
                                    std::to_string(MaxRunTimeoutSeconds) + ", not '" + *value + "'");
    return seconds;
}

} // namespace Brightwave
