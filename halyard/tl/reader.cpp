#include "halyard/tl/reader.h"

#include "halyard/util/errors.h"

#include <bit>

namespace TL {

void Reader::ThrowEndOfStream() {
    throw Halyard::EndOfStreamError();
}

double Reader::ReadDouble() {
    return std::bit_cast<double>(ReadUInt64());
}

} // namespace TL
