#include "halyard/client/config.h"
#include "halyard/crypto/published_constants.h"

#include "halyard/util/errors.h"
#include "halyard/util/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

using namespace Halyard;

namespace {

// Sets or clears an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Replaces the console streams for the default callback's prompts.
class ScopedConsole {
public:
    explicit ScopedConsole(const std::string& input) : in_(input) {
        oldIn_ = std::cin.rdbuf(in_.rdbuf());
        oldOut_ = std::cout.rdbuf(out_.rdbuf());
    }
    ~ScopedConsole() {
        std::cin.rdbuf(oldIn_);
        std::cout.rdbuf(oldOut_);
    }
    std::string Output() const { return out_.str(); }

private:
    std::istringstream in_;
    std::ostringstream out_;
    std::streambuf* oldIn_;
    std::streambuf* oldOut_;
};

ConfigCallback Table(std::map<std::string, std::string> values, std::vector<std::string>* asked = nullptr) {
    return [values, asked](const std::string& key) -> std::optional<std::string> {
        if (asked)
            asked->push_back(key);
        auto found = values.find(key);
        if (found == values.end())
            return std::nullopt;
        return found->second;
    };
}

} // namespace

TEST(DefaultConfig, AnswersTheKnownKeys) {
    ScopedEnv server(ServerAddressVariable, nullptr);
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", "fr_FR.UTF-8");
    struct Case {
        const char* key;
        std::string value;
    } cases[] = {
        {"server_address", "2>149.154.167.50:443"},
        {"device_model", "PC 64bit"},
        {"system_version", Helpers::GetSystemVersion()},
        {"app_version", Helpers::GetAppVersion()},
        {"system_lang_code", "de"},
        {"lang_pack", ""},
        {"lang_code", "fr"},
        {"init_params", "{}"},
        {"user_id", "-1"},
        {"session_pathname", DefaultSessionPath()},
    };
    for (auto& c : cases)
        EXPECT_EQ(DefaultConfig(c.key), std::optional<std::string>(c.value)) << c.key;
    for (const char* key :
         {"api_id", "api_hash", "bot_token", "session_key", "first_name", "phone_number", ""})
        EXPECT_EQ(DefaultConfig(key), std::nullopt) << key;
}

TEST(DefaultConfig, ServerAddressIsASetting) {
    {
        ScopedEnv server(ServerAddressVariable, "2>127.0.0.1:40123");
        EXPECT_EQ(DefaultConfig("server_address"), "2>127.0.0.1:40123");
    }
    ScopedEnv server(ServerAddressVariable, "");
    EXPECT_EQ(DefaultConfig("server_address"), "2>149.154.167.50:443");
}

TEST(DefaultConfig, ServerKeysAreTheEnvironmentFileOrTheBuiltInKeys) {
    {
        ScopedEnv keys("HALYARD_SERVER_KEYS", "/etc/halyard/keys.pem");
        EXPECT_EQ(DefaultConfig("server_keys"), "/etc/halyard/keys.pem");
    }
    ScopedEnv keys("HALYARD_SERVER_KEYS", "");
    EXPECT_EQ(DefaultConfig("server_keys"), std::string(Encryption::BuiltInServerKeysPem));
    // Asked through a callback that has no value of its own, the client gets the same.
    ConfigCallback none = [](const std::string&) { return std::nullopt; };
    EXPECT_EQ(Config(none, "server_keys"), std::string(Encryption::BuiltInServerKeysPem));
}

TEST(DefaultConfig, LanguageCodesFallBackToEnglish) {
    struct Case {
        const char* lang;
        const char* code;
    } cases[] = {{"C", "en"},  {"POSIX", "en"},    {"C.UTF-8", "en"}, {"pt_BR", "pt"}, {"EN_us", "en"},
                 {"uk", "uk"}, {"sr@latin", "sr"}, {"x", "en"},       {nullptr, "en"}};
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", nullptr);
    for (auto& c : cases) {
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(SystemLanguageCode(), c.code) << (c.lang ? c.lang : "(unset)");
        EXPECT_EQ(CurrentLanguageCode(), c.code) << (c.lang ? c.lang : "(unset)");
    }
    ScopedEnv lang("LANG", "it_IT.UTF-8");
    ScopedEnv allSet("LC_ALL", "es_ES.UTF-8");
    EXPECT_EQ(SystemLanguageCode(), "it");
    EXPECT_EQ(CurrentLanguageCode(), "es");
}

TEST(DefaultConfig, AsksForThePasswordOnTheConsole) {
    ScopedConsole console("hunter2\nsecond line\n");
    EXPECT_EQ(DefaultConfig("password"), "hunter2");
    EXPECT_EQ(console.Output(), "Enter password: ");
}

TEST(DefaultConfigOrAsk, PromptsForKeysWithoutDefault) {
    ScopedConsole console("12345\r\n");
    EXPECT_EQ(DefaultConfigOrAsk("api_id"), "12345");
    EXPECT_EQ(DefaultConfigOrAsk("device_model"), "PC 64bit");
    EXPECT_EQ(DefaultConfigOrAsk("phone_number"), std::nullopt); // end of input
    EXPECT_EQ(console.Output(), "Enter api id: Enter phone number: ");
}

TEST(AskConfig, PromptsAndWelcome) {
    struct Case {
        const char* key;
        const char* input;
        std::optional<std::string> value;
        const char* output;
    } cases[] = {
        {"password", "pw\n", "pw", "Enter password: "},
        {"verification_code", "12345\n", "12345", "Enter verification code: "},
        {"email_verification_code", "", std::nullopt, "Enter email verification code: "},
        {"bot_token", "\n", "", "Enter bot token: "},
        {"session_key", "ignored\n", std::nullopt,
         "Welcome! You can obtain your api_id/api_hash at https://my.telegram.org/apps\n"},
    };
    for (auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(AskConfig(c.key, in, out), c.value) << c.key;
        EXPECT_EQ(out.str(), c.output) << c.key;
    }
}

TEST(Config, CallbackThenDefaultThenFailure) {
    auto callback = Table({{"api_id", "42"}, {"device_model", "Test rig"}});
    EXPECT_EQ(Config(callback, "api_id"), "42");
    EXPECT_EQ(Config(callback, "device_model"), "Test rig");
    EXPECT_EQ(Config(callback, "lang_pack"), "");
    for (const char* key : {"api_hash", "bot_token"}) {
        try {
            Config(callback, key);
            FAIL() << key;
        } catch (const HalyardException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("You must provide a config value for ") + key);
        }
    }
}

TEST(Config, AnnouncerStyleCallbackGetsTheDefaults) {
    ScopedEnv server(ServerAddressVariable, nullptr);
    std::vector<std::string> asked;
    auto callback =
        Table({{"api_id", "12345"}, {"api_hash", "0123456789abcdef0123456789ABCDEF"}, {"bot_token", "1:x"}},
              &asked);
    SessionKey key = ReadSessionKey(callback);
    EXPECT_EQ(key.ApiHash, "0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(key.Bytes, DecodeHex("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(key.Bytes.size(), 16u);
    EXPECT_EQ((std::vector<std::string>{"session_key", "api_hash"}), asked);
    EXPECT_EQ(Config(callback, "session_pathname"), DefaultSessionPath(ExecutableDirectory()));
    for (const char* k : {"server_address", "device_model", "system_version", "app_version",
                          "system_lang_code", "lang_pack", "lang_code", "init_params"})
        EXPECT_EQ(Config(callback, k), DefaultConfig(k).value()) << k;
    EXPECT_EQ(Config(callback, "server_address"), "2>149.154.167.50:443");
}

TEST(ReadSessionKey, PrefersTheCallbacksSessionKey) {
    auto callback = Table({{"session_key", "00ff10"}, {"api_hash", "zz"}});
    SessionKey key = ReadSessionKey(callback);
    EXPECT_EQ(key.Bytes, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
    EXPECT_EQ(key.ApiHash, std::nullopt);
    EXPECT_THROW(ReadSessionKey(Table({{"api_hash", "abc"}})), FormatError);
    EXPECT_THROW(ReadSessionKey(Table({{"session_key", "0g"}})), FormatError);
    try {
        ReadSessionKey(Table({}));
        FAIL();
    } catch (const HalyardException& e) {
        EXPECT_STREQ(e.what(), "You must provide a config value for api_hash");
    }
}

TEST(DefaultSessionPath, GoesTwoLevelsUpWhenItCan) {
    struct Case {
        const char* dir;
        const char* path;
    } cases[] = {
        {"/opt/tool/bin/", "/opt/Halyard.session"},
        {"/opt/tool/bin", "/opt/Halyard.session"},
        {"/app/", "/app/Halyard.session"},
        {"/app", "/app/Halyard.session"},
        {"/opt/tool", "/Halyard.session"},
        {"/a/b/c/d//", "/a/b/Halyard.session"},
        {"/", "Halyard.session"},
        {"", "Halyard.session"},
    };
    for (auto& c : cases)
        EXPECT_EQ(DefaultSessionPath(c.dir), c.path) << c.dir;
}

TEST(DefaultSessionPath, StartsFromTheExecutablesDirectory) {
    std::string dir = ExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_NE(dir.find("client_config"), std::string::npos) << dir;
    EXPECT_EQ(DefaultSessionPath(), DefaultSessionPath(dir));
}

TEST(ParseInt32, AcceptsSignAndWhiteSpace) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"0", 0},
                 {"42", 42},
                 {" 12345 ", 12345},
                 {"+7", 7},
                 {"-7", -7},
                 {"\t2147483647\n", 2147483647},
                 {"-2147483648", INT32_MIN},
                 {"007", 7}};
    for (auto& c : cases)
        EXPECT_EQ(ParseInt32(c.text), c.value) << c.text;
    for (const char* bad : {"", " ", "+", "12a", "1 2", "0x10", "1.0", "--1"})
        EXPECT_THROW(ParseInt32(bad), FormatError) << bad;
    for (const char* big : {"2147483648", "-2147483649", "99999999999999999999999"})
        EXPECT_THROW(ParseInt32(big), std::overflow_error) << big;
}

TEST(DecodeHex, BothCasesAndFailures) {
    EXPECT_EQ(DecodeHex(""), std::vector<uint8_t>{});
    EXPECT_EQ(DecodeHex("0aFf"), (std::vector<uint8_t>{0x0a, 0xff}));
    for (const char* bad : {"a", "abc", "0x", "g0", " 00"})
        EXPECT_THROW(DecodeHex(bad), FormatError) << bad;
}

TEST(ClientSettings, ConstructionValues) {
    ClientSettings settings;
    EXPECT_EQ(settings.KeepAliveInterval, 60);
    EXPECT_EQ(settings.FloodWaitLimit, 60);
    EXPECT_EQ(settings.UploadPartSize, 524288);
    EXPECT_EQ(settings.ReconnectCycle, 5);
}
