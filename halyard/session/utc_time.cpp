#include "halyard/session/utc_time.h"

#include "halyard/util/errors.h"

#include <fmt/format.h>

namespace Halyard {

using namespace std::chrono;

UtcTime UtcNow() {
    return time_point_cast<Ticks>(system_clock::now());
}

std::string FormatIsoTime(UtcTime time) {
    auto day = floor<days>(time);
    year_month_day ymd{day};
    Ticks inDay = time - day;
    int64_t ticks = inDay.count();
    int64_t secondsInDay = ticks / 10000000;
    int64_t fraction = ticks % 10000000;
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                    unsigned(ymd.day()), secondsInDay / 3600, secondsInDay / 60 % 60, secondsInDay % 60);
    if (fraction != 0) {
        std::string digits = fmt::format("{:07}", fraction);
        while (digits.back() == '0')
            digits.pop_back();
        text += '.';
        text += digits;
    }
    text += 'Z';
    return text;
}

namespace {

[[noreturn]] void Bad(std::string_view text) {
    throw FormatError("The string '" + std::string(text) + "' is not a valid ISO 8601 time.");
}

int Digits(std::string_view text, size_t& pos, size_t count, std::string_view whole) {
    if (pos + count > text.size())
        Bad(whole);
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9')
            Bad(whole);
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

void Expect(std::string_view text, size_t& pos, char c, std::string_view whole) {
    if (pos >= text.size() || text[pos] != c)
        Bad(whole);
    ++pos;
}

} // namespace

UtcTime ParseIsoTime(std::string_view text) {
    size_t pos = 0;
    int y = Digits(text, pos, 4, text);
    Expect(text, pos, '-', text);
    int mo = Digits(text, pos, 2, text);
    Expect(text, pos, '-', text);
    int d = Digits(text, pos, 2, text);
    Expect(text, pos, 'T', text);
    int h = Digits(text, pos, 2, text);
    Expect(text, pos, ':', text);
    int mi = Digits(text, pos, 2, text);
    Expect(text, pos, ':', text);
    int s = Digits(text, pos, 2, text);
    int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (count < 7)
                fraction = fraction * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0)
            Bad(text);
        for (; count < 7; ++count)
            fraction *= 10;
    }
    int64_t offsetMinutes = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = Digits(text, pos, 2, text);
        Expect(text, pos, ':', text);
        int om = Digits(text, pos, 2, text);
        if (oh > 14 || om > 59)
            Bad(text);
        offsetMinutes = sign * (oh * 60 + om);
    }
    if (pos != text.size())
        Bad(text);
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59)
        Bad(text);
    UtcTime time =
        time_point_cast<Ticks>(sys_days{ymd}) + hours{h} + minutes{mi} + seconds{s} + Ticks{fraction};
    return time - minutes{offsetMinutes};
}

} // namespace Halyard
