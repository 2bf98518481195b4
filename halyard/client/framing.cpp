#include "halyard/client/framing.h"

#include "halyard/client/wire_format.h"
#include "halyard/crypto/obfuscation.h"
#include "halyard/util/errors.h"
#include "halyard/util/random.h"

#include <vector>

namespace Halyard {

uint8_t FrameCodec::ProtocolTag() const {
    return Padded() ? Encryption::PaddedIntermediateProtocol : Encryption::IntermediateProtocol;
}

size_t FrameCodec::MaxTailroom(bool encrypted) const {
    if (!Padded())
        return 0;
    return encrypted ? 15 : 256;
}

TL::Writer FrameCodec::NewFrame(size_t packetCapacity) const {
    TL::Writer writer(Headroom() + packetCapacity + MaxTailroom(true));
    static constexpr uint8_t Room[4] = {}; // the length prefix, or nothing for HTTP
    writer.WriteRaw(std::span(Room, Headroom()));
    return writer;
}

void FrameCodec::Finish(TL::Writer& frame, bool encrypted) const {
    if (Padded()) {
        std::vector<uint8_t> tail(
            static_cast<size_t>(Helpers::PrngRange(0, int64_t(MaxTailroom(encrypted)))));
        Helpers::RandomBytes(tail);
        frame.WriteRaw(tail);
    }
    if (Headroom() != 0)
        frame.PatchInt32(0, static_cast<int32_t>(frame.Position() - Headroom()));
}

size_t FrameCodec::PacketLength(const uint8_t prefix[4]) {
    auto length = static_cast<int32_t>(uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 |
                                       uint32_t(prefix[2]) << 16 | uint32_t(prefix[3]) << 24);
    if (length <= 0 || length > Wire::MaxFrameLength)
        throw HalyardException("Could not read frame data : Invalid payload length");
    return static_cast<size_t>(length);
}

} // namespace Halyard
