#include "app/local_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace Brightwave;
namespace fs = std::filesystem;

namespace {

using Values = std::map<std::string, std::optional<std::string>>;

// Sets the variables for one scope and puts the previous values back.
class ScopedEnv {
public:
    explicit ScopedEnv(const Values& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            Set(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_)
            Set(name, value);
    }

private:
    static void Set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string FailureOf(const std::function<void()>& check) {
    try {
        check();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

const Values kGood = {
    {"API_ID", "12345"}, {"API_HASH", "0123456789abcdef0123456789ABCDEF"}, {"BOT_TOKEN", "42:AAbb-cc_DD"}};

} // namespace

TEST(CheckCredentials, AcceptsWhatTheClientReads) {
    struct Case {
        const char* variable;
        const char* value;
    } cases[] = {
        {"API_ID", " 42 "},
        {"API_ID", "+42"},
        {"API_ID", "2147483647"},
        {"API_HASH", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        {"BOT_TOKEN", "9223372036854775807:x"},
    };
    for (const auto& c : cases) {
        ScopedEnv good(kGood);
        ScopedEnv one(Values{{c.variable, c.value}});
        EXPECT_EQ(FailureOf(CheckCredentials), "") << c.variable << "=" << c.value;
    }
}

TEST(CheckCredentials, NamesTheVariableAndHidesSecrets) {
    struct Case {
        const char* variable;
        std::optional<std::string> value;
        const char* line;
    } cases[] = {
        {"API_ID", "2147483648", "API_ID is out of range: '2147483648' (an API id is from 1 to 2147483647)"},
        {"API_ID", "0", "API_ID is out of range: '0' (an API id is from 1 to 2147483647)"},
        {"API_ID", "12a", "API_ID is not a number: '12a'"},
        {"API_HASH", "0123456789abcdef0123456789abcde",
         "API_HASH is not an API hash: it has 31 hexadecimal digits, "
         "expected 32"},
        {"API_HASH", "0123456789abcdef0123456789abcdeg",
         "API_HASH is not an API hash: it holds characters other than hexadecimal digits (expected 32 of "
         "them)"},
        {"BOT_TOKEN", ":secretsecret", "BOT_TOKEN is not a bot token"},
        {"BOT_TOKEN", "0:secretsecret", "BOT_TOKEN is not a bot token"},
        {"BOT_TOKEN", "99999999999999999999:secretsecret", "BOT_TOKEN is not a bot token"},
        {"BOT_TOKEN", "42:secretsecret\n", "BOT_TOKEN is not a bot token"},
    };
    for (const auto& c : cases) {
        ScopedEnv good(kGood);
        ScopedEnv one(Values{{c.variable, c.value}});
        std::string line = FailureOf(CheckCredentials);
        EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
        if (std::string(c.variable) != "API_ID") {
            EXPECT_EQ(line.find(*c.value), std::string::npos) << "the secret is shown: " << line;
        }
    }
}

TEST(CheckCaptionLength, CountsUtf16UnitsUpToTheLimit) {
    auto caption = [](std::string text) { return ConvertedCaption{std::move(text), {}}; };
    EXPECT_EQ(
        FailureOf([&] { CheckCaptionLength(caption(std::string(1024, 'a')), "the first caption", "X"); }),
        "");
    EXPECT_EQ(
        FailureOf(
            [&] { CheckCaptionLength(caption(std::string(1025, 'a')), "the first caption", "CHANGELOG"); }),
        "the first caption is 1025 characters long (UTF-16 code units), 1 over Telegram's limit of 1024: "
        "shorten CHANGELOG by at least 1 characters");
    std::string notes; // 512 characters outside the BMP: two units each
    for (int i = 0; i < 512; ++i)
        notes += "\U0001F3B5";
    EXPECT_EQ(Utf16Length(notes), 1024u);
    EXPECT_EQ(FailureOf([&] { CheckCaptionLength(caption(notes), "c", ""); }), "");
    EXPECT_EQ(
        FailureOf([&] { CheckCaptionLength(caption(notes + "\u2014"), "the second caption", ""); }),
        "the second caption is 1025 characters long (UTF-16 code units), 1 over Telegram's limit of 1024");
}

TEST(CheckPackage, KindsOfFiles) {
    const fs::path dir = fs::temp_directory_path() / ("brightwave-check-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "package.ipa") << "data";
    fs::create_symlink(dir / "package.ipa", dir / "link.ipa");
    ASSERT_EQ(mkfifo((dir / "pipe.ipa").c_str(), 0600), 0);
    {
        std::ofstream(dir / "limit.ipa").close();
        fs::resize_file(dir / "limit.ipa", MaxPackageBytes); // sparse
    }
    for (const char* ok : {"package.ipa", "link.ipa", "limit.ipa"}) {
        ScopedEnv env(Values{{"BRIGHTWAVE_PACKAGE", (dir / ok).string()}});
        PackageFile file;
        EXPECT_EQ(FailureOf([&] { file = CheckPackage("BRIGHTWAVE_PACKAGE"); }), "") << ok;
        EXPECT_EQ(file.path, (dir / ok).string());
    }
    {
        ScopedEnv env(Values{{"BRIGHTWAVE_PACKAGE", (dir / "package.ipa").string()}});
        EXPECT_EQ(CheckPackage("BRIGHTWAVE_PACKAGE").size, 4u);
    }
    {
        // A FIFO would block an ordinary open; the check must return at once.
        ScopedEnv env(Values{{"BRIGHTWAVE_PACKAGE", (dir / "pipe.ipa").string()}});
        EXPECT_EQ(FailureOf([] { CheckPackage("BRIGHTWAVE_PACKAGE"); }),
                  "BRIGHTWAVE_PACKAGE: " + (dir / "pipe.ipa").string() + " is not a regular file");
    }
    fs::remove_all(dir);
}

TEST(RequireIconUrl, SetAndHttps) {
    {
        ScopedEnv env(Values{{"BRIGHTWAVE_ICON_URL", "https://icons.test/tunewell.jpg"}});
        EXPECT_EQ(RequireIconUrl(), "https://icons.test/tunewell.jpg");
    }
    struct Case {
        std::optional<std::string> value;
        const char* line;
    } cases[] = {
        {std::nullopt, "BRIGHTWAVE_ICON_URL is not set"},
        {"", "BRIGHTWAVE_ICON_URL is empty"},
        {"ftp://icons.test/a.jpg",
         "BRIGHTWAVE_ICON_URL is not an absolute https:// address: 'ftp://icons.test/a.jpg'"},
        {"icons.test/a.jpg", "BRIGHTWAVE_ICON_URL is not an absolute https:// address: 'icons.test/a.jpg'"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(Values{{"BRIGHTWAVE_ICON_URL", c.value}});
        EXPECT_EQ(FailureOf([] { RequireIconUrl(); }), c.line);
    }
}
