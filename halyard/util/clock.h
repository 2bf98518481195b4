#pragma once
// The library's one clock: 100-nanosecond ticks since 0001-01-01 00:00 UTC, the unit and epoch the
// protocol's time offsets and the log's time stamps are counted in.

#include <cstdint>
#include <string>

namespace Halyard::Clock {

constexpr int64_t TicksPerSecond = 10000000;
constexpr int64_t TicksPerDay = 86400 * TicksPerSecond;
// 1970-01-01 00:00 UTC.
constexpr int64_t UnixEpochTicks = 621355968000000000;
// The last tick of 9999-12-31, the "never" date.
constexpr int64_t MaxTicks = 3155378975999999999;

int64_t NowTicks();

// Seconds since 1970 (a protocol time stamp) as ticks; stamps of 32 bits always fit.
constexpr int64_t FromUnixSeconds(int64_t seconds) {
    return UnixEpochTicks + seconds * TicksPerSecond;
}

// "yyyy-MM-dd HH:mm:ssZ".
std::string FormatSortable(int64_t ticks);
// "HH:mm:ss" with ".fffffff" when the fraction is not zero.
std::string FormatTimeOfDay(int64_t ticks);
// A signed duration as "[-][d.]hh:mm:ss[.fffffff]".
std::string FormatDuration(int64_t ticks);

} // namespace Halyard::Clock
