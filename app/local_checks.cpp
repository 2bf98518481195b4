#include "app/local_checks.h"

#include "app/environment.h"
#include "app/icon_download.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Brightwave {

namespace {

std::string RequireSet(const char* variable) {
    auto value = GetEnv(variable);
    if (!value)
        throw std::invalid_argument(std::string(variable) + " is not set");
    if (value->empty())
        throw std::invalid_argument(std::string(variable) + " is empty");
    return *value;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

void CheckApiId() {
    std::string text = RequireSet("API_ID");
    // As the client reads it: surrounding white space and a "+" are allowed.
    std::string_view digits = text;
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front())))
        digits.remove_prefix(1);
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back())))
        digits.remove_suffix(1);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    bool signedDigits =
        !digits.empty() &&
        (IsDigit(digits.front()) || (digits.front() == '-' && digits.size() > 1 && IsDigit(digits[1])));
    bool number = signedDigits && ec != std::errc::invalid_argument && end == digits.data() + digits.size();
    if (!number)
        throw std::invalid_argument("API_ID is not a number: '" + text + "'");
    if (ec == std::errc::result_out_of_range || value <= 0 || value > INT32_MAX)
        throw std::invalid_argument("API_ID is out of range: '" + text +
                                    "' (an API id is from 1 to 2147483647)");
}

void CheckApiHash() {
    std::string text = RequireSet("API_HASH");
    for (char c : text)
        if (!IsHex(c))
            throw std::invalid_argument(
                "API_HASH is not an API hash: it holds characters other than hexadecimal "
                "digits (expected 32 of them)");
    // The hash is also the session file's AES key: 16, 24 or 32 bytes.
    if (text.size() != 32 && text.size() != 48 && text.size() != 64)
        throw std::invalid_argument(fmt::format(
            "API_HASH is not an API hash: it has {} hexadecimal digits, expected 32", text.size()));
}

void CheckBotToken() {
    std::string text = RequireSet("BOT_TOKEN");
    size_t colon = text.find(':');
    bool shaped = colon != std::string::npos && colon > 0 && colon + 1 < text.size();
    for (size_t i = 0; shaped && i < colon; ++i)
        shaped = IsDigit(text[i]);
    int64_t botId = 0;
    if (shaped)
        shaped = std::from_chars(text.data(), text.data() + colon, botId).ec == std::errc() && botId > 0;
    for (size_t i = colon + 1; shaped && i < text.size(); ++i)
        shaped = static_cast<unsigned char>(text[i]) > ' ' && text[i] != 0x7f;
    if (!shaped)
        throw std::invalid_argument(
            "BOT_TOKEN is not a bot token: expected the bot's number, a colon and its secret without spaces "
            "(123456:ABC-DEF...)");
}

} // namespace

void CheckCredentials() {
    CheckApiId();
    CheckApiHash();
    CheckBotToken();
}

PackageFile CheckPackage(const char* variable) {
    std::string path = RequireSet(variable);
    const std::string subject = std::string(variable) + ": " + path;
    // Non-blocking so that a FIFO cannot stall the check; only the file's kind and size are read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT)
            throw std::invalid_argument(subject + " does not exist");
        if (error == EACCES)
            throw std::invalid_argument(subject + " cannot be read (permission denied)");
        throw std::invalid_argument(subject + " cannot be opened: " + std::strerror(error));
    }
    struct stat st {};
    int statResult = ::fstat(fd, &st);
    int statError = errno;
    ::close(fd);
    if (statResult != 0)
        throw std::invalid_argument(subject + " cannot be examined: " + std::strerror(statError));
    if (S_ISDIR(st.st_mode))
        throw std::invalid_argument(subject + " is a folder, not a package file");
    if (!S_ISREG(st.st_mode))
        throw std::invalid_argument(subject + " is not a regular file");
    auto size = static_cast<uint64_t>(st.st_size);
    if (size == 0)
        throw std::invalid_argument(subject + " is empty");
    if (size > MaxPackageBytes)
        throw std::invalid_argument(fmt::format("{} is {} bytes, over Telegram's limit of {} MiB ({} bytes)",
                                                subject, size, MaxPackageBytes >> 20, MaxPackageBytes));
    return PackageFile{path, size};
}

size_t Utf16Length(std::string_view text) {
    size_t units = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

void CheckCaptionLength(const ConvertedCaption& caption, std::string_view which, std::string_view remedy) {
    size_t units = Utf16Length(caption.text);
    if (units <= MaxCaptionUnits)
        return;
    std::string line =
        fmt::format("{} is {} characters long (UTF-16 code units), {} over Telegram's limit of {}", which,
                    units, units - MaxCaptionUnits, MaxCaptionUnits);
    if (!remedy.empty())
        line += fmt::format(": shorten {} by at least {} characters", remedy, units - MaxCaptionUnits);
    throw std::invalid_argument(line);
}

std::string RequireIconUrl() {
    std::string url = RequireSet("BRIGHTWAVE_ICON_URL");
    try {
        ParseHttpsUrl(url);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("BRIGHTWAVE_ICON_URL is not an absolute https:// address: '" + url + "'");
    }
    return url;
}

} // namespace Brightwave
