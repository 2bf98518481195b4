#include "testdc/transport.h"

#include "halyard/crypto/hash.h"
#include "halyard/util/random.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace HalyardTestDC {

using Halyard::Encryption::AesCtr;

namespace {

std::unique_ptr<AesCtr> CipherFrom(std::span<const uint8_t> material48,
                                   std::optional<std::span<const uint8_t>> proxyKey) {
    std::array<uint8_t, 32> key;
    if (proxyKey) {
        auto digest = Halyard::Sha256::Hash({material48.subspan(0, 32), *proxyKey});
        std::copy(digest.begin(), digest.end(), key.begin());
    } else {
        std::copy(material48.begin(), material48.begin() + 32, key.begin());
    }
    auto ctr = std::make_unique<AesCtr>(key, material48.subspan(32, 16));
    OPENSSL_cleanse(key.data(), key.size());
    return ctr;
}

bool AllEqual(std::span<const uint8_t> bytes, uint8_t value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

} // namespace

Opening DetectOpening(std::span<const uint8_t> first8) {
    if (first8.size() < 8)
        return Opening::Obfuscated;
    if (first8[0] == 0xef)
        return Opening::Abridged;
    if (AllEqual(first8.first(4), 0xee))
        return Opening::Intermediate;
    if (AllEqual(first8.first(4), 0xdd))
        return Opening::PaddedIntermediate;
    // Obfuscation headers never carry a zero there, as it would read as the full transport's
    // first sequence number.
    if (AllEqual(first8.subspan(4, 4), 0))
        return Opening::Full;
    return Opening::Obfuscated;
}

size_t OpeningIdentifierLength(Opening opening) {
    switch (opening) {
    case Opening::Abridged:
        return 1;
    case Opening::Intermediate:
    case Opening::PaddedIntermediate:
        return 4;
    case Opening::Full:
    case Opening::Obfuscated:
        break;
    }
    return 0;
}

Framing FramingOf(Opening opening) {
    switch (opening) {
    case Opening::Abridged:
        return Framing::Abridged;
    case Opening::PaddedIntermediate:
        return Framing::PaddedIntermediate;
    case Opening::Full:
        return Framing::Full;
    case Opening::Intermediate:
    case Opening::Obfuscated:
        break;
    }
    return Framing::Intermediate;
}

AcceptedHeader AcceptHeader(std::span<const uint8_t> header,
                            std::optional<std::span<const uint8_t>> proxyKey) {
    if (header.size() != 64)
        throw std::invalid_argument("obfuscation header must be 64 bytes");
    if (proxyKey && proxyKey->size() != 16)
        throw std::invalid_argument("proxy key must be 16 bytes");
    std::array<uint8_t, 48> reversed;
    std::reverse_copy(header.begin() + 8, header.begin() + 56, reversed.begin());
    AcceptedHeader out;
    out.recvCtr = CipherFrom(header.subspan(8, 48), proxyKey);
    out.sendCtr = CipherFrom(reversed, proxyKey);
    std::array<uint8_t, 64> plain;
    std::copy(header.begin(), header.end(), plain.begin());
    out.recvCtr->EncryptDecrypt(plain);
    uint8_t tag = plain[56];
    if (plain[57] != tag || plain[58] != tag || plain[59] != tag)
        throw std::runtime_error("invalid obfuscation header");
    switch (tag) {
    case 0xef:
        out.framing = Framing::Abridged;
        break;
    case 0xee:
        out.framing = Framing::Intermediate;
        break;
    case 0xdd:
        out.framing = Framing::PaddedIntermediate;
        break;
    default:
        throw std::runtime_error("invalid obfuscation header");
    }
    out.dc = static_cast<int16_t>(static_cast<uint16_t>(plain[60] | plain[61] << 8));
    return out;
}

std::vector<uint8_t> FramePrefix(Framing framing, size_t length) {
    if (framing == Framing::Abridged) {
        size_t words = length / 4;
        if (words < 0x7f)
            return {static_cast<uint8_t>(words)};
        return {0x7f, static_cast<uint8_t>(words), static_cast<uint8_t>(words >> 8),
                static_cast<uint8_t>(words >> 16)};
    }
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

std::vector<uint8_t> EncodeFrame(Framing framing, std::span<const uint8_t> packet) {
    if (framing == Framing::Full)
        throw std::logic_error("a full-transport frame needs its sequence number");
    size_t pad =
        framing == Framing::PaddedIntermediate ? static_cast<size_t>(Halyard::Helpers::PrngRange(0, 15)) : 0;
    std::vector<uint8_t> frame = FramePrefix(framing, packet.size() + pad);
    size_t head = frame.size();
    frame.resize(head + packet.size() + pad);
    std::copy(packet.begin(), packet.end(), frame.begin() + static_cast<std::ptrdiff_t>(head));
    if (pad)
        Halyard::Helpers::RandomBytes(std::span(frame).subspan(head + packet.size()));
    return frame;
}

uint32_t FullFrameCrc(std::span<const uint8_t> frameWithoutCrc) {
    return static_cast<uint32_t>(crc32(0, frameWithoutCrc.data(), static_cast<uInt>(frameWithoutCrc.size())));
}

std::vector<uint8_t> EncodeFullFrame(uint32_t seqNo, std::span<const uint8_t> packet) {
    std::vector<uint8_t> frame;
    frame.reserve(packet.size() + 12);
    auto put = [&frame](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            frame.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(static_cast<uint32_t>(packet.size() + 12));
    put(seqNo);
    frame.insert(frame.end(), packet.begin(), packet.end());
    put(FullFrameCrc(frame));
    return frame;
}

std::vector<uint8_t> EncodeTransportError(Framing framing, int code, uint32_t fullSeqNo) {
    uint32_t v = static_cast<uint32_t>(-code);
    uint8_t packet[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    if (framing == Framing::Full)
        return EncodeFullFrame(fullSeqNo, packet);
    std::vector<uint8_t> frame =
        FramePrefix(framing == Framing::PaddedIntermediate ? Framing::Intermediate : framing, 4);
    frame.insert(frame.end(), packet, packet + 4);
    return frame;
}

} // namespace HalyardTestDC
