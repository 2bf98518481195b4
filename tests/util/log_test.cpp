#include "halyard/util/log.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Halyard;

TEST(Logger, PlainLineHasNoEscapes) {
    EXPECT_EQ(Helpers::FormatLogLine(2, "2>Connected", false), "2>Connected\n");
}

TEST(Logger, ColouredLineUsesLevelColourAndResets) {
    EXPECT_EQ(Helpers::FormatLogLine(1, "x", true), "\x1b[36mx\x1b[0m\n");
    EXPECT_EQ(Helpers::FormatLogLine(3, "w", true), "\x1b[93mw\x1b[0m\n");
    EXPECT_EQ(Helpers::FormatLogLine(5, "m", true), "\x1b[95mm\x1b[0m\n");
}

TEST(Logger, LevelsOutsideTableThrowAndWriteNothing) {
    for (int level : {-1, 7, 100}) {
        testing::internal::CaptureStdout();
        EXPECT_THROW(Helpers::DefaultLogger(level, "nothing"), std::out_of_range);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    for (int level = 0; level <= 6; ++level)
        EXPECT_NO_THROW(Helpers::FormatLogLine(level, "ok", true));
}

TEST(Logger, DefaultLoggerWritesPlainWhenNotATerminal) {
    // The test runner's standard output is a pipe or file, never a terminal.
    ASSERT_FALSE(Helpers::LogUsesColour());
    testing::internal::CaptureStdout();
    Helpers::DefaultLogger(4, "4>failed");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "4>failed\n");
}

TEST(Logger, ColourOnlyOnATerminalThatTakesIt) {
    struct Case {
        bool terminal;
        const char* noColour;
        const char* term;
        bool colour;
    } cases[] = {
        {true, nullptr, "xterm-256color", true},
        {true, "", "xterm", true}, // an empty NO_COLOR does not count
        {true, "1", "xterm", false},
        {true, "0", "xterm", false}, // any non-empty value does
        {true, nullptr, "dumb", false},
        {true, nullptr, nullptr, true},
        {false, nullptr, "xterm", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helpers::LogUsesColour(c.terminal, c.noColour, c.term), c.colour)
            << c.terminal << " NO_COLOR=" << (c.noColour ? c.noColour : "(unset)")
            << " TERM=" << (c.term ? c.term : "(unset)");
}

TEST(Logger, SinkCanBeReplacedAndRestored) {
    std::vector<std::pair<int, std::string>> lines;
    Helpers::SetLog([&](int level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
    Logf(2, "{}>Connected to {}", 2, "127.0.0.1");
    Helpers::SetLog(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 2);
    EXPECT_EQ(lines[0].second, "2>Connected to 127.0.0.1");
}

TEST(Logger, MinimumLevelFiltersTheDefaultSinkOnly) {
    int before = LogLevel();
    SetLogLevel(3);
    testing::internal::CaptureStdout();
    for (int level = 0; level <= 6; ++level)
        Helpers::DefaultLogger(level, std::to_string(level));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "3\n4\n5\n6\n");

    std::vector<int> seen;
    Helpers::SetLog([&](int level, std::string_view) { seen.push_back(level); });
    Logf(0, "trace");
    Helpers::SetLog(nullptr);
    EXPECT_EQ(seen, std::vector<int>{0});

    SetLogLevel(-5);
    EXPECT_EQ(LogLevel(), 0);
    SetLogLevel(99);
    EXPECT_EQ(LogLevel(), 7);
    testing::internal::CaptureStdout();
    Helpers::DefaultLogger(6, "silenced");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    SetLogLevel(before);
}

TEST(Logger, LevelSettingTextIsOneDigit) {
    struct Case {
        const char* text;
        std::optional<int> level;
    };
    for (const Case& c : {Case{"0", 0}, Case{"3", 3}, Case{"7", 7}, Case{"8", std::nullopt},
                          Case{"", std::nullopt}, Case{"-1", std::nullopt}, Case{"03", std::nullopt},
                          Case{"info", std::nullopt}, Case{" 2", std::nullopt}})
        EXPECT_EQ(Helpers::ParseLogLevel(c.text), c.level) << '"' << c.text << '"';
}
