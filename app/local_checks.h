#pragma once
// The checks that need nothing from the server, made before sign-in so that a bad input fails at
// once, with one line naming the variable, and never after the uploads.

#include "app/caption_entities.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Brightwave {

// Telegram's limit on a caption's plain text, in UTF-16 code units.
inline constexpr size_t MaxCaptionUnits = 1024;
// 4000 parts of 512 KiB: the most a file upload may have.
inline constexpr uint64_t MaxPackageBytes = 2000ull << 20;

// API_ID a positive 32-bit number, API_HASH a hexadecimal key of a usable size, BOT_TOKEN of the
// form "123456:secret". The two secrets are never quoted in a failure.
void CheckCredentials();

struct PackageFile {
    std::string path;
    uint64_t size = 0;
};

// The variable names a readable regular file, neither empty nor over MaxPackageBytes.
PackageFile CheckPackage(const char* variable);

// The length of UTF-8 text in UTF-16 code units.
size_t Utf16Length(std::string_view text);

// The caption's plain text fits MaxCaptionUnits; `which` names it ("the first caption"), `remedy`
// says what to shorten.
void CheckCaptionLength(const ConvertedCaption& caption, std::string_view which, std::string_view remedy);

// BRIGHTWAVE_ICON_URL, set to an absolute https:// address.
std::string RequireIconUrl();

} // namespace Brightwave
