#include "halyard/util/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace Halyard::Helpers {

namespace {

// Console palette numbers 8, 3, 11, 14, 12, 13, 1 as ANSI foreground codes.
constexpr std::array<std::string_view, 7> kColours = {
    "\x1b[90m", // 0 dark grey
    "\x1b[36m", // 1 dark cyan
    "\x1b[96m", // 2 cyan
    "\x1b[93m", // 3 yellow
    "\x1b[91m", // 4 red
    "\x1b[95m", // 5 magenta
    "\x1b[34m", // 6 dark blue
};
constexpr std::string_view kReset = "\x1b[0m";

std::shared_ptr<const LogSink> MakeDefault() {
    return std::make_shared<const LogSink>(&DefaultLogger);
}

std::atomic<std::shared_ptr<const LogSink>>& Sink() {
    static std::atomic<std::shared_ptr<const LogSink>> sink{MakeDefault()};
    return sink;
}

// A bad HALYARD_LOG_LEVEL is ignored: it must not silence a log nobody asked to quiet.
int InitialLevel() {
    const char* text = std::getenv("HALYARD_LOG_LEVEL");
    return text == nullptr ? 0 : ParseLogLevel(text).value_or(0);
}

std::atomic<int>& MinimumLevel() {
    static std::atomic<int> level{InitialLevel()};
    return level;
}

} // namespace

std::optional<int> ParseLogLevel(std::string_view text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '7')
        return std::nullopt;
    return text[0] - '0';
}

int LogLevel() {
    return MinimumLevel().load(std::memory_order_relaxed);
}

void SetLogLevel(int minimumLevel) {
    MinimumLevel().store(std::clamp(minimumLevel, 0, 7), std::memory_order_relaxed);
}

LogSink Log() {
    return *Sink().load(std::memory_order_acquire);
}

void SetLog(LogSink sink) {
    Sink().store(sink ? std::make_shared<const LogSink>(std::move(sink)) : MakeDefault(),
                 std::memory_order_release);
}

bool LogUsesColour(bool terminal, const char* noColour, const char* term) {
    // The NO_COLOR convention: only a non-empty value turns colour off. A dumb terminal has none.
    bool refused = noColour != nullptr && *noColour != '\0';
    bool dumb = term != nullptr && std::string_view(term) == "dumb";
    return terminal && !refused && !dumb;
}

bool LogUsesColour() {
    static const bool colour =
        LogUsesColour(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
    return colour;
}

std::string FormatLogLine(int level, std::string_view text, bool colour) {
    if (level < 0 || level >= static_cast<int>(kColours.size()))
        throw std::out_of_range("Index was outside the bounds of the array.");
    std::string line;
    line.reserve(text.size() + 16);
    if (colour)
        line.append(kColours[static_cast<size_t>(level)]);
    line.append(text);
    if (colour)
        line.append(kReset);
    line.push_back('\n');
    return line;
}

void DefaultLogger(int level, std::string_view text) {
    if (level >= 0 && level < LogLevel())
        return;
    // One write per line keeps lines whole when several tasks log at once.
    std::string line = FormatLogLine(level, text, LogUsesColour());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace Halyard::Helpers
