#include "halyard/session/session_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Halyard {

void MemorySessionStream::SetLength(int64_t length) {
    if (length < 0)
        throw std::out_of_range("length");
    data_.resize(static_cast<size_t>(length));
}

size_t MemorySessionStream::Read(std::span<uint8_t> buffer) {
    if (position_ < 0 || position_ >= Length())
        return 0;
    size_t count = std::min(buffer.size(), data_.size() - static_cast<size_t>(position_));
    std::memcpy(buffer.data(), data_.data() + position_, count);
    position_ += static_cast<int64_t>(count);
    return count;
}

void MemorySessionStream::Write(std::span<const uint8_t> data) {
    if (position_ < 0)
        throw std::out_of_range("position");
    size_t end = static_cast<size_t>(position_) + data.size();
    if (data_.size() < end)
        data_.resize(end);
    std::copy(data.begin(), data.end(), data_.begin() + position_);
    position_ = static_cast<int64_t>(end);
}

} // namespace Halyard
