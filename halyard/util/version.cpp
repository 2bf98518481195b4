#include "halyard/util/version.h"

#include <sys/utsname.h>

#include <charconv>
#include <vector>

// Each executable defines this (CMake generates it); a program without one reports "0.0".
extern "C" const char* HalyardAppVersion() __attribute__((weak));

namespace Halyard::Helpers {

std::string GetSystemVersion(std::string_view d) {
    size_t blank = d.find(' ');
    size_t s = blank == std::string_view::npos ? 0 : blank + 1;
    size_t dot = d.find('.');
    size_t start = d.find(' ', s) != std::string_view::npos ? s : 0;
    size_t end = dot != std::string_view::npos ? dot : d.size();
    // A dot before the start gives no defined result: take the rest of the text from the start.
    if (end < start)
        end = d.size();
    return std::string(d.substr(start, end - start));
}

std::string GetSystemVersion() {
    struct utsname name {};
    if (uname(&name) != 0)
        return "Linux";
    std::string description = std::string(name.sysname) + " " + name.release + " " + name.version;
    return GetSystemVersion(description);
}

std::string FormatAppVersion(std::string_view version) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= version.size()) {
        size_t dot = version.find('.', pos);
        if (dot == std::string_view::npos)
            dot = version.size();
        parts.push_back(version.substr(pos, dot - pos));
        pos = dot + 1;
    }
    if (parts.size() < 2 || parts.size() > 4)
        return "0.0";
    std::string out;
    for (auto part : parts) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size())
            return "0.0";
        if (!out.empty())
            out.push_back('.');
        out += std::to_string(value);
    }
    return out;
}

std::string GetAppVersion() {
    if (HalyardAppVersion == nullptr)
        return "0.0";
    const char* version = HalyardAppVersion();
    return version ? FormatAppVersion(version) : "0.0";
}

} // namespace Halyard::Helpers
