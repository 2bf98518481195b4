#pragma once
// Standard Base64 with padding, as the session file writes keys and secrets.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Helpers {

std::string ToBase64(std::span<const uint8_t> data);

// Throws FormatError for a text that is not padded standard Base64.
std::vector<uint8_t> FromBase64(std::string_view text);

} // namespace Halyard::Helpers
