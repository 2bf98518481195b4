// The receiving half of the encrypted envelope with a fixed authorization key, three ways picked
// by the first byte:
//   0  an arbitrary packet: it must be refused with HalyardException;
//   1  an arbitrary plaintext (salt .. body) encrypted as the server would: it decrypts to exactly
//      that plaintext, or is refused for its stated length;
//   2  a genuine packet cut short or with bytes flipped: it must be refused unless nothing of its
//      whole blocks changed.
#include "fuzz/support/fuzz_support.h"
#include "halyard/crypto/envelope.h"
#include "halyard/crypto/hash.h"
#include "halyard/util/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace Halyard::Encryption;
using HalyardFuzz::Input;

const std::vector<uint8_t>& AuthKey() {
    static const std::vector<uint8_t> key = [] {
        std::vector<uint8_t> k(256);
        for (size_t i = 0; i < k.size(); ++i)
            k[i] = static_cast<uint8_t>(i * 151 + 7);
        return k;
    }();
    return key;
}
constexpr int64_t AuthKeyId = 0x1122334455667788;

Halyard::Sha256& Hasher() {
    static Halyard::Sha256 sha;
    return sha;
}

std::optional<DecryptedMessage> Decrypt(std::span<const uint8_t> packet, int x = ServerToClient) {
    try {
        return DecryptMessagePacket(packet, AuthKey(), x, Hasher());
    } catch (const Halyard::HalyardException&) {
        return std::nullopt;
    }
}

int32_t Le32(std::span<const uint8_t> p, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(p[at + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// The plaintext: the 32-byte header from the input, then its stated length of body (or what the
// input holds), so most plaintexts are well-formed and the rest explore the length checks.
std::vector<uint8_t> Plaintext(Input& in) {
    auto header = in.Take(32);
    std::vector<uint8_t> plain(header.begin(), header.end());
    plain.resize(32, 0);
    auto body = in.Rest();
    plain.insert(plain.end(), body.begin(), body.end());
    return plain;
}

void Genuine(Input& in) {
    auto plain = Plaintext(in);
    auto packet = EncryptMessagePacket(plain, AuthKeyId, AuthKey(), ServerToClient, Hasher());
    auto message = Decrypt(packet);
    int32_t stated = Le32(plain, 28);
    bool wellFormed = stated >= 0 && stated % 4 == 0 && size_t(stated) == plain.size() - 32;
    if (wellFormed) {
        // Padding is 12 to 255 bytes here, inside the accepted bounds.
        FUZZ_CHECK(message.has_value());
    }
    if (message) {
        FUZZ_CHECK(message->plaintext.size() >= plain.size());
        FUZZ_CHECK(std::equal(plain.begin(), plain.end(), message->plaintext.begin()));
        FUZZ_CHECK(message->bodyOffset + message->bodyLength <= message->plaintext.size());
        FUZZ_CHECK(int64_t(message->bodyLength) == stated);
        FUZZ_CHECK(message->sessionId ==
                   int64_t(uint64_t(uint32_t(Le32(plain, 8))) | uint64_t(uint32_t(Le32(plain, 12))) << 32));
        // The other direction's keys never open it.
        FUZZ_CHECK(!Decrypt(packet, ClientToServer));
    }
}

void Tampered(Input& in) {
    uint8_t cut = in.Byte();
    std::vector<std::pair<size_t, uint8_t>> flips;
    for (int i = in.Byte() % 4; i > 0; --i) {
        size_t at = size_t(in.Byte()) << 8 | in.Byte();
        flips.emplace_back(at, in.Byte());
    }
    uint8_t extra = in.Byte() % 16; // transport padding after the last whole block
    auto plain = Plaintext(in);
    // A well-formed plaintext, so the genuine packet itself is accepted.
    uint32_t length = static_cast<uint32_t>((plain.size() - 32) / 4 * 4);
    plain.resize(32 + length);
    for (int i = 0; i < 4; ++i)
        plain[28 + i] = static_cast<uint8_t>(length >> (8 * i));
    auto packet = EncryptMessagePacket(plain, AuthKeyId, AuthKey(), ServerToClient, Hasher());
    FUZZ_CHECK(Decrypt(packet).has_value());
    auto sent = packet;
    for (int i = 0; i < extra; ++i)
        sent.push_back(static_cast<uint8_t>(i));
    size_t keep = sent.size() - std::min<size_t>(cut, sent.size());
    sent.resize(keep);
    for (auto [at, mask] : flips)
        if (!sent.empty())
            sent[at % sent.size()] ^= mask;
    bool intact = sent.size() >= packet.size() && std::equal(packet.begin(), packet.end(), sent.begin());
    auto message = Decrypt(sent);
    // Bytes 0..7 (the key id) are the caller's to match, not the envelope's.
    bool intactBeyondKeyId =
        sent.size() >= packet.size() && std::equal(packet.begin() + 8, packet.end(), sent.begin() + 8);
    if (intact)
        FUZZ_CHECK(message.has_value());
    if (message)
        FUZZ_CHECK(intactBeyondKeyId);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HalyardFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    switch (in.Byte() % 3) {
    case 0:
        (void)Decrypt(in.Rest());
        break;
    case 1:
        Genuine(in);
        break;
    default:
        Tampered(in);
        break;
    }
    return 0;
}
