#include "halyard/util/clock.h"

#include <fmt/format.h>

#include <chrono>

namespace Halyard::Clock {

namespace {

constexpr int64_t DaysFrom0001To1970 = UnixEpochTicks / TicksPerDay;
static_assert(DaysFrom0001To1970 * TicksPerDay == UnixEpochTicks,
              "the epochs are a whole number of days apart");

struct Civil {
    int year;
    unsigned month, day;
    int64_t hour, minute, second, fraction;
};

Civil ToCivil(int64_t ticks) {
    using namespace std::chrono;
    int64_t dayCount = ticks / TicksPerDay;
    int64_t rest = ticks % TicksPerDay;
    year_month_day ymd{sys_days{std::chrono::days{dayCount - DaysFrom0001To1970}}};
    Civil c;
    c.year = int(ymd.year());
    c.month = unsigned(ymd.month());
    c.day = unsigned(ymd.day());
    c.fraction = rest % TicksPerSecond;
    int64_t secs = rest / TicksPerSecond;
    c.hour = secs / 3600;
    c.minute = secs / 60 % 60;
    c.second = secs % 60;
    return c;
}

} // namespace

int64_t NowTicks() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + UnixEpochTicks;
}

std::string FormatSortable(int64_t ticks) {
    Civil c = ToCivil(ticks);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

std::string FormatTimeOfDay(int64_t ticks) {
    Civil c = ToCivil(ticks);
    std::string text = fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
    if (c.fraction != 0)
        text += fmt::format(".{:07}", c.fraction);
    return text;
}

std::string FormatDuration(int64_t ticks) {
    std::string text;
    uint64_t magnitude = ticks < 0 ? uint64_t(0) - uint64_t(ticks) : uint64_t(ticks);
    if (ticks < 0)
        text += '-';
    uint64_t days = magnitude / uint64_t(TicksPerDay);
    uint64_t rest = magnitude % uint64_t(TicksPerDay);
    if (days > 0)
        text += fmt::format("{}.", days);
    uint64_t secs = rest / TicksPerSecond;
    text += fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
    if (rest % TicksPerSecond != 0)
        text += fmt::format(".{:07}", rest % TicksPerSecond);
    return text;
}

} // namespace Halyard::Clock
