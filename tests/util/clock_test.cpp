// The library's clock: its epoch against the calendar and the system clock, and the texts the log
// prints from it (the key exchange's "Time offset" line reads server stamps through it).
#include "halyard/util/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>

using namespace Halyard::Clock;

namespace {

TEST(Clock, EpochsAndBounds) {
    EXPECT_EQ(FormatSortable(0), "0001-01-01 00:00:00Z");
    EXPECT_EQ(FormatSortable(UnixEpochTicks), "1970-01-01 00:00:00Z");
    EXPECT_EQ(FormatSortable(MaxTicks), "9999-12-31 23:59:59Z");
    EXPECT_EQ(FormatTimeOfDay(MaxTicks), "23:59:59.9999999");
    EXPECT_EQ(FromUnixSeconds(0), UnixEpochTicks);
    EXPECT_EQ(FormatSortable(FromUnixSeconds(1700000000)), "2023-11-14 22:13:20Z");
}

TEST(Clock, NowFollowsTheSystemClock) {
    auto before = std::chrono::system_clock::now();
    int64_t now = NowTicks();
    auto after = std::chrono::system_clock::now();
    auto toTicks = [](std::chrono::system_clock::time_point t) {
        return FromUnixSeconds(0) +
               std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
    };
    EXPECT_LE(toTicks(before), now);
    EXPECT_GE(toTicks(after), now);
}

// A server stamp is any 32-bit count of seconds from 1970, so those before 1970 are times of day too.
TEST(Clock, ServerStampsAsTimesOfDay) {
    struct {
        int64_t unixSeconds;
        const char* timeOfDay;
        const char* sortable;
    } cases[] = {
        {0, "00:00:00", "1970-01-01 00:00:00Z"},         {-1, "23:59:59", "1969-12-31 23:59:59Z"},
        {3661, "01:01:01", "1970-01-01 01:01:01Z"},      {INT32_MIN, "20:45:52", "1901-12-13 20:45:52Z"},
        {INT32_MAX, "03:14:07", "2038-01-19 03:14:07Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatTimeOfDay(FromUnixSeconds(c.unixSeconds)), c.timeOfDay) << c.unixSeconds;
        EXPECT_EQ(FormatSortable(FromUnixSeconds(c.unixSeconds)), c.sortable) << c.unixSeconds;
    }
    EXPECT_EQ(FormatTimeOfDay(FromUnixSeconds(5) + 1234567), "00:00:05.1234567");
}

TEST(Clock, Durations) {
    struct {
        int64_t ticks;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},
        {-15 * TicksPerSecond - 1, "-00:00:15.0000001"},
        {TicksPerDay + 3600 * TicksPerSecond, "1.01:00:00"},
        {INT64_MIN, "-10675199.02:48:05.4775808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDuration(c.ticks), c.text) << c.ticks;
}

} // namespace
