#pragma once
// The pixel size a JPEG's frame header declares, read the way a server reads an uploaded
// thumbnail before it accepts it: markers from the start of the image to the first frame header.

#include <cstdint>
#include <optional>
#include <span>

namespace HalyardTestDC {

struct JpegSize {
    int width = 0;
    int height = 0;
};

// Nothing when the bytes are not a JPEG or end before its frame header.
std::optional<JpegSize> ReadJpegSize(std::span<const uint8_t> data);

} // namespace HalyardTestDC
