#pragma once
// The client's configuration: a callback asked lazily by key, the built-in defaults behind it, the
// console prompts of the default callback, and the pieces of client construction that depend only
// on configuration and session (the session key, the session file, the main DC session).

#include "halyard/session/session.h"
#include "halyard/util/encoding.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard {

// Key to value, or none for "not provided". Values are always texts.
using ConfigCallback = std::function<std::optional<std::string>(const std::string& key)>;

// The built-in default of "server_address", overridden by HALYARD_SERVER_ADDRESS.
constexpr char BuiltInServerAddress[] = "2>149.154.167.50:443";
constexpr char ServerAddressVariable[] = "HALYARD_SERVER_ADDRESS";
constexpr char SessionFileName[] = "Halyard.session";
constexpr char ApiCredentialsPage[] = "https://my.telegram.org/apps";

// The client settings with their construction values; the Client carries them as members.
struct ClientSettings {
    int KeepAliveInterval = 60; // seconds between pings
    int FloodWaitLimit = 60;    // longest flood wait retried automatically, seconds
    int UploadPartSize = 524288;
    int ReconnectCycle = 5;
};

// The default table: "session_pathname", "server_address", "device_model", "system_version",
// "app_version", "system_lang_code", "lang_pack", "lang_code", "init_params", "user_id"; and
// "password", "verification_code", "email_verification_code" asked on the console. Any other key
// gives none.
std::optional<std::string> DefaultConfig(const std::string& key);

// For "session_key": writes the welcome line naming where API credentials are obtained and gives
// none. For any other key: writes "Enter <key with blanks for underscores>: " and gives the line
// typed (none at the end of input).
std::optional<std::string> AskConfig(const std::string& key);
std::optional<std::string> AskConfig(const std::string& key, std::istream& in, std::ostream& out);

// DefaultConfig, then AskConfig: the callback a client gets when it is given none.
std::optional<std::string> DefaultConfigOrAsk(const std::string& key);

// The callback's value, else the default, else HalyardException
// "You must provide a config value for <key>".
std::string Config(const ConfigCallback& callback, const std::string& key);

// "Halyard.session" two directories above the executable's (or in it, near the root).
std::string DefaultSessionPath();
std::string DefaultSessionPath(std::string_view executableDirectory);
// The directory that holds the running executable.
std::string ExecutableDirectory();

// The setting behind the "server_address" default.
std::string DefaultServerAddress();

// Two-letter language codes of the environment's locale ("en" when it names none).
std::string SystemLanguageCode();  // the installed language: LANG
std::string CurrentLanguageCode(); // the language in use: LC_ALL, LC_MESSAGES, then LANG

using Helpers::DecodeHex;
using Helpers::ParseInt32;

// The session file key: the callback's own "session_key" (no default), else Config("api_hash"),
// which is then also returned as the API hash that bot login needs.
struct SessionKey {
    std::vector<uint8_t> Bytes;
    std::optional<std::string> ApiHash;
};
SessionKey ReadSessionKey(const ConfigCallback& callback);

} // namespace Halyard
