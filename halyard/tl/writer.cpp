#include "halyard/tl/writer.h"

#include <stdexcept>

namespace TL {

void Writer::PatchInt32(std::size_t position, int32_t v) {
    if (position > buffer_.size() || buffer_.size() - position < 4)
        throw std::out_of_range("PatchInt32 past the written data");
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        buffer_[position + i] = static_cast<uint8_t>(u >> (8 * i));
}

} // namespace TL
