#pragma once
// The server's side of the obfuscated TCP transport: the received 64-byte header, and the three
// framings a server accepts under it (abridged ef, intermediate ee, padded intermediate dd).

#include "halyard/crypto/obfuscation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace HalyardTestDC {

enum class Framing { Abridged, Intermediate, PaddedIntermediate };

struct AcceptedHeader {
    std::unique_ptr<Halyard::Encryption::AesCtr> sendCtr; // server to client
    std::unique_ptr<Halyard::Encryption::AesCtr> recvCtr; // client to server, past the header
    Framing framing = Framing::Intermediate;
    int16_t dc = 0;
};

// Derives both ciphers from a received header (mixing in the proxy key when given) and reads the
// protocol tag and the DC number; throws std::runtime_error for an unknown tag.
AcceptedHeader AcceptHeader(std::span<const uint8_t> header,
                            std::optional<std::span<const uint8_t>> proxyKey);

// The bytes that precede a packet of `length` bytes in the given framing.
std::vector<uint8_t> FramePrefix(Framing framing, size_t length);

// One packet as a frame, before the send cipher; padded framing appends 0 to 15 random bytes.
std::vector<uint8_t> EncodeFrame(Framing framing, std::span<const uint8_t> packet);

// A transport error frame: the negated code as a 4-byte packet.
std::vector<uint8_t> EncodeTransportError(Framing framing, int code);

// The largest frame a connection accepts; anything longer is treated as a broken stream.
constexpr size_t MaxFrameLength = 16 * 1024 * 1024;

} // namespace HalyardTestDC
