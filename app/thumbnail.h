#pragma once
// The icon as Telegram takes a document thumbnail: a JPEG less than 200 kB whose sides do not
// exceed 320 px.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Brightwave {

inline constexpr int kThumbnailMaxSide = 320;
// The documented limit is "less than 200 kB"; a fitted thumbnail stays below it.
inline constexpr size_t kThumbnailByteLimit = 200'000;

// A JPEG within the limits comes back unchanged; a larger one is scaled down (aspect kept) and
// re-encoded. Whatever cannot be fitted (not a JPEG, CMYK, undecodable, absurdly large) comes back
// unchanged with a level-3 line saying why.
std::vector<uint8_t> FitThumbnail(std::vector<uint8_t> body);

} // namespace Brightwave
