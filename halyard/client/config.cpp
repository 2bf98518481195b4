#include "halyard/client/config.h"

#include "halyard/util/errors.h"
#include "halyard/util/version.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <unistd.h>

namespace Halyard {

std::optional<std::string> DefaultConfig(const std::string& key) {
    if (key == "session_pathname")
        return DefaultSessionPath();
    if (key == "server_address")
        return DefaultServerAddress();
    if (key == "device_model")
        return "PC 64bit";
    if (key == "system_version")
        return Helpers::GetSystemVersion();
    if (key == "app_version")
        return Helpers::GetAppVersion();
    if (key == "system_lang_code")
        return SystemLanguageCode();
    if (key == "lang_pack")
        return "";
    if (key == "lang_code")
        return CurrentLanguageCode();
    if (key == "init_params")
        return "{}";
    if (key == "user_id")
        return "-1";
    if (key == "password" || key == "verification_code" || key == "email_verification_code")
        return AskConfig(key);
    return std::nullopt;
}

std::optional<std::string> AskConfig(const std::string& key) {
    return AskConfig(key, std::cin, std::cout);
}

std::optional<std::string> AskConfig(const std::string& key, std::istream& in, std::ostream& out) {
    if (key == "session_key") {
        out << "Welcome! You can obtain your api_id/api_hash at " << ApiCredentialsPage << std::endl;
        return std::nullopt;
    }
    std::string prompt = key;
    for (char& c : prompt)
        if (c == '_')
            c = ' ';
    out << "Enter " << prompt << ": " << std::flush;
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::optional<std::string> DefaultConfigOrAsk(const std::string& key) {
    if (auto value = DefaultConfig(key))
        return value;
    return AskConfig(key);
}

std::string Config(const ConfigCallback& callback, const std::string& key) {
    if (callback)
        if (auto value = callback(key))
            return *value;
    if (auto value = DefaultConfig(key))
        return *value;
    throw HalyardException("You must provide a config value for " + key);
}

namespace {

// The parent directory, or none when there is none ("/" and "" have none; "name" has "").
std::optional<std::string> Parent(const std::string& path) {
    if (path.empty() || path == "/")
        return std::nullopt;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string LanguageOf(const char* locale) {
    if (!locale)
        return "en";
    std::string_view text(locale);
    if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
        std::isalpha(static_cast<unsigned char>(text[1])) &&
        (text.size() == 2 || text[2] == '_' || text[2] == '.' || text[2] == '@' || text[2] == '-')) {
        std::string code(text.substr(0, 2));
        for (char& c : code)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return code;
    }
    return "en"; // "C", "POSIX", empty or unusual names
}

const char* NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

std::string DefaultSessionPath(std::string_view executableDirectory) {
    std::string dir(executableDirectory);
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    std::optional<std::string> up = Parent(dir);
    if (up)
        up = Parent(*up);
    std::string base = up ? *up : dir;
    if (base.empty())
        return SessionFileName;
    if (base.back() == '/')
        return base + SessionFileName;
    return base + "/" + SessionFileName;
}

std::string ExecutableDirectory() {
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0)
        return std::string();
    buffer.resize(static_cast<size_t>(n));
    size_t slash = buffer.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : buffer.substr(0, slash);
}

std::string DefaultSessionPath() {
    return DefaultSessionPath(ExecutableDirectory());
}

std::string DefaultServerAddress() {
    if (const char* value = NonEmptyEnv(ServerAddressVariable))
        return value;
    return BuiltInServerAddress;
}

std::string SystemLanguageCode() {
    return LanguageOf(NonEmptyEnv("LANG"));
}

std::string CurrentLanguageCode() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = NonEmptyEnv(name))
            return LanguageOf(value);
    return "en";
}

SessionKey ReadSessionKey(const ConfigCallback& callback) {
    SessionKey key;
    std::optional<std::string> text = callback ? callback("session_key") : std::nullopt;
    if (!text) {
        key.ApiHash = Config(callback, "api_hash");
        text = key.ApiHash;
    }
    key.Bytes = DecodeHex(*text);
    return key;
}

} // namespace Halyard
