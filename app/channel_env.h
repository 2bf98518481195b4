#pragma once
// The announcer's numeric environment values.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Brightwave {

// A signed 64-bit decimal integer; surrounding white space and a leading sign are accepted.
// Throws Halyard::FormatError when the text is not a number, std::overflow_error when it does
// not fit.
int64_t ParseInt64(std::string_view text, std::string_view what);

// The variable parsed with ParseInt64; std::invalid_argument naming the variable when unset.
int64_t RequireInt64Env(const char* name);

// The longest run limit: the timer counts in nanoseconds, and 2^31 - 1 seconds (68 years) stays far
// from the end of its range however long the machine has been up.
inline constexpr int64_t MaxRunTimeoutSeconds = 2147483647;

// A number of seconds from 1 to MaxRunTimeoutSeconds in the variable `name`, `fallback` when it is
// unset or empty; any other value fails naming the variable.
int64_t SecondsSetting(const char* name, int64_t fallback);

// BRIGHTWAVE_TIMEOUT in seconds (default 1800); a value outside 1..MaxRunTimeoutSeconds fails.
int64_t RunTimeoutSeconds();

// BRIGHTWAVE_ICON_TIMEOUT: the bound of the whole icon download, redirects included (default
// kDefaultIconTimeout); read as BRIGHTWAVE_TIMEOUT is.
std::chrono::seconds IconTimeoutSetting();

} // namespace Brightwave
