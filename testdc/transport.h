#pragma once
// The server's side of the TCP transports: a connection is told by its first bytes (plain
// abridged 0xef, intermediate 0xeeeeeeee, padded intermediate 0xdddddddd, full with its first
// sequence number 0, otherwise the 64-byte obfuscation header with one of the first three
// framings inside it), and the framings a server accepts.

#include "halyard/crypto/obfuscation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace HalyardTestDC {

enum class Framing { Abridged, Intermediate, PaddedIntermediate, Full };

// What the first bytes of a TCP connection name; Obfuscated when they name no plain transport.
enum class Opening { Abridged, Intermediate, PaddedIntermediate, Full, Obfuscated };

// Reads the opening from the connection's first 8 bytes (fewer only when the stream ended).
Opening DetectOpening(std::span<const uint8_t> first8);
// How many of those 8 bytes belong to the protocol identifier rather than to the first frame
// (or, obfuscated, to the header).
size_t OpeningIdentifierLength(Opening opening);
Framing FramingOf(Opening opening);

struct AcceptedHeader {
    // Both null on a plain connection.
    std::unique_ptr<Halyard::Encryption::AesCtr> sendCtr; // server to client
    std::unique_ptr<Halyard::Encryption::AesCtr> recvCtr; // client to server, past the header
    Framing framing = Framing::Intermediate;
    int16_t dc = 0;
};

// Derives both ciphers from a received header (mixing in the proxy key when given) and reads the
// protocol tag and the DC number; throws std::runtime_error for an unknown tag.
AcceptedHeader AcceptHeader(std::span<const uint8_t> header,
                            std::optional<std::span<const uint8_t>> proxyKey);

// The bytes that precede a packet of `length` bytes in the given framing (not for Full, whose
// frames are written by EncodeFullFrame).
std::vector<uint8_t> FramePrefix(Framing framing, size_t length);

// One packet as a frame, before the send cipher; padded framing appends 0 to 15 random bytes.
// Full framing needs the connection's sequence number: use EncodeFullFrame.
std::vector<uint8_t> EncodeFrame(Framing framing, std::span<const uint8_t> packet);

// A full-transport frame: length (of the whole frame), sequence number, packet, CRC32 of the rest.
std::vector<uint8_t> EncodeFullFrame(uint32_t seqNo, std::span<const uint8_t> packet);

// The CRC32 a full-transport frame ends with, over its first bytes.
uint32_t FullFrameCrc(std::span<const uint8_t> frameWithoutCrc);

// A transport error frame: the negated code as a 4-byte packet.
std::vector<uint8_t> EncodeTransportError(Framing framing, int code, uint32_t fullSeqNo = 0);

// The largest frame a connection accepts; anything longer is treated as a broken stream.
constexpr size_t MaxFrameLength = 16 * 1024 * 1024;

} // namespace HalyardTestDC
