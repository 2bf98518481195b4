#pragma once
// How packets travel inside a transport: the room a codec reserves before and after each packet,
// so that the envelope is sealed in place and the finished frame needs no copy.

#include "halyard/tl/writer.h"

#include <cstddef>
#include <cstdint>

namespace Halyard {

class FrameCodec {
public:
    enum class Kind {
        Intermediate,       // a 4-byte length, then the packet
        PaddedIntermediate, // the same with random bytes after the packet (MTProxy's "dd" secrets)
        Http,               // the packet alone: one request body per packet
    };

    explicit FrameCodec(Kind kind = Kind::Intermediate) : kind_(kind) {}

    Kind GetKind() const { return kind_; }
    bool Padded() const { return kind_ == Kind::PaddedIntermediate; }
    // The obfuscation header's protocol byte; the HTTP framing has no header.
    uint8_t ProtocolTag() const;
    // Bytes before the packet: the packet of a frame starts here.
    size_t Headroom() const { return kind_ == Kind::Http ? 0 : 4; }
    // The most bytes Finish may add after a packet.
    size_t MaxTailroom(bool encrypted) const;
    // The bytes an unencrypted packet may carry after its body (the peer's padding).
    size_t AllowedUnencryptedTail() const { return Padded() ? 256 : 0; }

    // An empty frame with its headroom reserved and room for a packet of packetCapacity bytes.
    TL::Writer NewFrame(size_t packetCapacity) const;
    // Completes a frame whose packet ends at the writer's position: the padding after it, then the
    // length before it.
    void Finish(TL::Writer& frame, bool encrypted) const;
    // The packet length a stream frame announces (its prefix already deciphered); a length no honest
    // packet has fails as corrupt rather than being allocated.
    static size_t PacketLength(const uint8_t prefix[4]);

private:
    Kind kind_;
};

} // namespace Halyard
