#include "testdc/jpeg_size.h"

namespace HalyardTestDC {

namespace {

bool IsFrameHeader(uint8_t marker) {
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC), which share the range.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

bool StandsAlone(uint8_t marker) {
    return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7); // TEM, RST0..RST7
}

} // namespace

std::optional<JpegSize> ReadJpegSize(std::span<const uint8_t> data) {
    if (data.size() < 4 || data[0] != 0xff || data[1] != 0xd8)
        return std::nullopt;
    size_t at = 2;
    while (at + 1 < data.size()) {
        if (data[at] != 0xff)
            return std::nullopt;
        uint8_t marker = data[at + 1];
        at += 2;
        if (marker == 0xff) { // fill byte
            --at;
            continue;
        }
        if (StandsAlone(marker))
            continue;
        // Before the frame header only segments with a length may come; the image data would.
        if (marker == 0xd8 || marker == 0xd9 || marker == 0xda || at + 2 > data.size())
            return std::nullopt;
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        if (length < 2 || at + length > data.size())
            return std::nullopt;
        if (IsFrameHeader(marker)) {
            // length, precision, height, width
            if (length < 7)
                return std::nullopt;
            JpegSize size;
            size.height = data[at + 3] << 8 | data[at + 4];
            size.width = data[at + 5] << 8 | data[at + 6];
            if (size.width == 0 || size.height == 0)
                return std::nullopt;
            return size;
        }
        at += length;
    }
    return std::nullopt;
}

} // namespace HalyardTestDC
