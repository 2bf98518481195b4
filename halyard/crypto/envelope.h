#pragma once
// The MTProto 2.0 encrypted message envelope, in both directions: x = 0 for messages from client to
// server, x = 8 from server to client, so the client and the local data centre share one code path.

#include "halyard/crypto/hash.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Halyard::Encryption {

inline constexpr int ClientToServer = 0;
inline constexpr int ServerToClient = 8;

// Derives the AES key and IV from the 16-byte message key at msgKeyOffset of msgKeySource and the
// authorization key, then AES-256-IGE-encrypts or decrypts the data.
std::vector<uint8_t> EncryptDecryptMessage(std::span<const uint8_t> data, bool encrypt, int x,
                                           std::span<const uint8_t> authKey,
                                           std::span<const uint8_t> msgKeySource, size_t msgKeyOffset,
                                           Sha256& sha256);

// The sender's padding length for a plaintext of `unpaddedLength` bytes (32 + body length), with
// R drawn from 2 to 15 by the ordinary generator: 32 to 255 bytes, making the total a multiple of 16.
int MessagePaddingLength(size_t unpaddedLength);

// msg_key_large = SHA-256(auth key bytes 88+x..119+x ‖ padded plaintext).
Sha256Digest MessageKeyLarge(std::span<const uint8_t> authKey, int x,
                             std::span<const uint8_t> paddedPlaintext, Sha256& sha256);

// The sender's whole job: pads the plaintext (salt .. body) with strong random bytes, derives the
// message key and returns auth_key_id ‖ msg_key ‖ encrypted data.
std::vector<uint8_t> EncryptMessagePacket(std::span<const uint8_t> plaintext, int64_t authKeyId,
                                          std::span<const uint8_t> authKey, int x, Sha256& sha256);

// The same job in the caller's buffer, for senders that serialize straight into their frame:
// from packetStart on, `buffer` holds 24 bytes of room for auth_key_id ‖ msg_key and then the
// plaintext up to its end. Appends the padding, fills in the header and encrypts in place.
void SealMessagePacket(std::vector<uint8_t>& buffer, size_t packetStart, int64_t authKeyId,
                       std::span<const uint8_t> authKey, int x, Sha256& sha256);

// What the receiver verification hands on after the envelope checks.
struct DecryptedMessage {
    int64_t salt = 0;
    int64_t sessionId = 0;
    int64_t msgId = 0;
    int32_t seqNo = 0;
    std::vector<uint8_t> plaintext; // the whole decrypted block, padding included
    size_t bodyOffset = 32;
    size_t bodyLength = 0;

    std::span<const uint8_t> Body() const { return std::span(plaintext).subspan(bodyOffset, bodyLength); }
};

// Receiver verification of an encrypted packet (auth_key_id ‖ msg_key ‖ data) whose key id the
// caller has already matched: decrypts with the given direction x and checks the message key, the
// body length and the padding bounds 12..1024. Fails with HalyardException.
DecryptedMessage DecryptMessagePacket(std::span<const uint8_t> packet, std::span<const uint8_t> authKey,
                                      int x, Sha256& sha256);

// The same verification decrypting in place, for receivers that own the packet buffer: the
// decrypted block stays in `packet` (from offset 24) and the result's spans point into it.
struct DecryptedView {
    int64_t salt = 0;
    int64_t sessionId = 0;
    int64_t msgId = 0;
    int32_t seqNo = 0;
    std::span<const uint8_t> plaintext; // the whole decrypted block, padding included
    size_t bodyLength = 0;
    std::span<const uint8_t> Body() const { return plaintext.subspan(32, bodyLength); }
};
DecryptedView DecryptMessagePacketInPlace(std::span<uint8_t> packet, std::span<const uint8_t> authKey, int x,
                                          Sha256& sha256);

} // namespace Halyard::Encryption
