#pragma once
// Byte strings of the schema (`bytes`); an empty vector is also the "null" byte string.

#include <cstdint>
#include <vector>

namespace TL {

using Bytes = std::vector<uint8_t>;

} // namespace TL
