#include "app/announcer.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Brightwave;

TEST(AnnouncerConfig, OnlyTheThreeCredentialKeysComeFromTheEnvironment) {
    setenv("API_ID", "123", 1);
    setenv("API_HASH", "abcdef", 1);
    setenv("BOT_TOKEN", "42:secret", 1);
    EXPECT_EQ(AnnouncerConfig("api_id"), "123");
    EXPECT_EQ(AnnouncerConfig("api_hash"), "abcdef");
    EXPECT_EQ(AnnouncerConfig("bot_token"), "42:secret");
    for (const char* key : {"API_ID", "Api_Id", "session_pathname", "server_address", "session_key", ""})
        EXPECT_EQ(AnnouncerConfig(key), std::nullopt) << key;
    unsetenv("BOT_TOKEN");
    EXPECT_EQ(AnnouncerConfig("bot_token"), std::nullopt);
    unsetenv("API_ID");
    unsetenv("API_HASH");
}

TEST(PackageFileName, WithAndWithoutVersion) {
    EXPECT_EQ(PackageFileName(std::string("9.1.2"), false), "Brightwave-9.1.2.ipa");
    EXPECT_EQ(PackageFileName(std::string("9.1.2"), true), "Brightwave-9.1.2-patched.ipa");
    EXPECT_EQ(PackageFileName(std::nullopt, false), "Brightwave-.ipa");
    EXPECT_EQ(PackageFileName(std::nullopt, true), "Brightwave--patched.ipa");
}
