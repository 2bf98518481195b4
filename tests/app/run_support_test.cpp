#include "app/channel_env.h"
#include "app/icon_download.h"
#include "app/upload_progress.h"
#include "halyard/util/errors.h"
#include "halyard/util/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Brightwave;

TEST(ParseInt64, AcceptsSignsAndWhiteSpace) {
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {"42", 42},
        {"  -1001234567890 ", -1001234567890},
        {"+7", 7},
        {"\t9223372036854775807\n", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseInt64(c.text, "X"), c.value) << c.text;
}

TEST(ParseInt64, FormatAndOverflowFailures) {
    for (const char* bad : {"", "  ", "abc", "12a", "1 2", "-", "+", "+-1", "0x10"})
        EXPECT_THROW(ParseInt64(bad, "X"), Halyard::FormatError) << bad;
    for (const char* big : {"9223372036854775808", "-9223372036854775809", "99999999999999999999"})
        EXPECT_THROW(ParseInt64(big, "X"), std::overflow_error) << big;
}

TEST(RequireInt64Env, UnsetIsAnArgumentFailure) {
    unsetenv("BRIGHTWAVE_TEST_NUMBER");
    EXPECT_THROW(RequireInt64Env("BRIGHTWAVE_TEST_NUMBER"), std::invalid_argument);
    setenv("BRIGHTWAVE_TEST_NUMBER", " 12 ", 1);
    EXPECT_EQ(RequireInt64Env("BRIGHTWAVE_TEST_NUMBER"), 12);
    unsetenv("BRIGHTWAVE_TEST_NUMBER");
}

TEST(RunTimeout, DefaultAndOverride) {
    unsetenv("BRIGHTWAVE_TIMEOUT");
    EXPECT_EQ(RunTimeoutSeconds(), 1800);
    setenv("BRIGHTWAVE_TIMEOUT", "", 1);
    EXPECT_EQ(RunTimeoutSeconds(), 1800);
    setenv("BRIGHTWAVE_TIMEOUT", "5", 1);
    EXPECT_EQ(RunTimeoutSeconds(), 5);
    unsetenv("BRIGHTWAVE_TIMEOUT");
}

TEST(RunTimeout, Range) {
    for (const char* good : {"1", " 2147483647 "}) {
        setenv("BRIGHTWAVE_TIMEOUT", good, 1);
        EXPECT_NO_THROW(RunTimeoutSeconds()) << good;
    }
    // The timer's nanoseconds must not overflow, the once-failing 9223372037 included.
    for (const char* bad :
         {"0", "-5", "2147483648", "9223372037", "9223372036854775807", "99999999999999999999"}) {
        setenv("BRIGHTWAVE_TIMEOUT", bad, 1);
        try {
            RunTimeoutSeconds();
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(
                std::string(e.what()),
                std::string("BRIGHTWAVE_TIMEOUT must be a number of seconds from 1 to 2147483647, not '") +
                    bad + "'");
        }
    }
    // As long a limit as accepted converts to the timer's unit without overflow.
    auto longest = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds(MaxRunTimeoutSeconds));
    EXPECT_GT(longest.count(), 0);
    EXPECT_LT(longest, std::chrono::steady_clock::duration::max() / 2);
    unsetenv("BRIGHTWAVE_TIMEOUT");
}

TEST(UploadProgress, AtMostOneLinePerTenth) {
    std::vector<std::string> lines;
    Halyard::Helpers::SetLog([&](int level, std::string_view text) {
        EXPECT_EQ(level, 2);
        lines.emplace_back(text);
    });
    UploadProgress progress("a.ipa");
    for (int64_t sent = 0; sent <= 1000; sent += 25)
        progress.Report(sent, 1000);
    Halyard::Helpers::SetLog(nullptr);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "Uploading a.ipa: 10% (100 of 1000 bytes)");
    EXPECT_EQ(lines.back(), "Uploading a.ipa: 100% (1000 of 1000 bytes)");
}

TEST(UploadProgress, ShowsTheRealPercentWhenPartsSkipTenths) {
    std::vector<std::string> lines;
    Halyard::Helpers::SetLog([&](int, std::string_view text) { lines.emplace_back(text); });
    UploadProgress progress("b.ipa");
    progress.Report(524288, 3145728);
    progress.Report(1048576, 3145728);
    progress.Report(3145728, 3145728);
    Halyard::Helpers::SetLog(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"Uploading b.ipa: 16% (524288 of 3145728 bytes)",
                                               "Uploading b.ipa: 33% (1048576 of 3145728 bytes)",
                                               "Uploading b.ipa: 100% (3145728 of 3145728 bytes)"}));
}

TEST(IconTimeout, DefaultOverrideAndRange) {
    unsetenv("BRIGHTWAVE_ICON_TIMEOUT");
    EXPECT_EQ(IconTimeoutSetting(), kDefaultIconTimeout);
    setenv("BRIGHTWAVE_ICON_TIMEOUT", "", 1);
    EXPECT_EQ(IconTimeoutSetting(), kDefaultIconTimeout);
    setenv("BRIGHTWAVE_ICON_TIMEOUT", " 5 ", 1);
    EXPECT_EQ(IconTimeoutSetting(), std::chrono::seconds(5));
    setenv("BRIGHTWAVE_ICON_TIMEOUT", "2147483647", 1);
    EXPECT_EQ(IconTimeoutSetting(), std::chrono::seconds(MaxRunTimeoutSeconds));
    for (const char* bad : {"0", "-1", "2147483648", "99999999999999999999", "1.5", "ten"}) {
        setenv("BRIGHTWAVE_ICON_TIMEOUT", bad, 1);
        try {
            IconTimeoutSetting();
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::invalid_argument& e) {
            std::string text = e.what();
            EXPECT_NE(text.find("BRIGHTWAVE_ICON_TIMEOUT"), std::string::npos) << text;
        }
    }
    unsetenv("BRIGHTWAVE_ICON_TIMEOUT");
}
