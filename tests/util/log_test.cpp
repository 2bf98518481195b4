#include "util/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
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

TEST(Logger, SinkCanBeReplacedAndRestored) {
    std::vector<std::pair<int, std::string>> lines;
    Helpers::SetLog([&](int level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
    Logf(2, "{}>Connected to {}", 2, "127.0.0.1");
    Helpers::SetLog(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 2);
    EXPECT_EQ(lines[0].second, "2>Connected to 127.0.0.1");
}
