#include "halyard/crypto/envelope.h"

#include "halyard/crypto/aes.h"
#include "halyard/tl/byte_copy.h"
#include "halyard/util/errors.h"
#include "halyard/util/random.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

namespace Halyard::Encryption {

namespace {

template <typename T> T ReadLittle(std::span<const uint8_t> bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

void CheckAuthKey(std::span<const uint8_t> authKey) {
    if (authKey.size() != 256)
        throw std::invalid_argument("authorization key must be 256 bytes");
}

} // namespace

namespace {

// Key derivation and IGE from data into out (same size; out may be data itself).
void EncryptDecryptMessageInto(std::span<const uint8_t> data, std::span<uint8_t> out, bool encrypt, int x,
                               std::span<const uint8_t> authKey, std::span<const uint8_t> msgKeySource,
                               size_t msgKeyOffset, Sha256& sha256) {
    CheckAuthKey(authKey);
    if (x != 0 && x != 8)
        throw std::invalid_argument("x must be 0 or 8");
    if (msgKeyOffset > msgKeySource.size() || msgKeySource.size() - msgKeyOffset < 16)
        throw std::invalid_argument("message key lies outside its source");
    uint8_t msgKey[16];
    std::memcpy(msgKey, msgKeySource.data() + msgKeyOffset, 16);

    sha256.Update(msgKey);
    sha256.Update(authKey.subspan(x, 36));
    Sha256Digest a = sha256.Final();
    sha256.Update(authKey.subspan(40 + x, 36));
    sha256.Update(msgKey);
    Sha256Digest b = sha256.Final();

    uint8_t key[32], iv[32];
    std::memcpy(key, a.data(), 8);
    std::memcpy(key + 8, b.data() + 8, 16);
    std::memcpy(key + 24, a.data() + 24, 8);
    std::memcpy(iv, b.data(), 8);
    std::memcpy(iv + 8, a.data() + 8, 16);
    std::memcpy(iv + 24, b.data() + 24, 8);
    AES_IGE_EncryptDecrypt(data, out, key, iv, encrypt);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    OPENSSL_cleanse(a.data(), a.size());
    OPENSSL_cleanse(b.data(), b.size());
}

} // namespace

std::vector<uint8_t> EncryptDecryptMessage(std::span<const uint8_t> data, bool encrypt, int x,
                                           std::span<const uint8_t> authKey,
                                           std::span<const uint8_t> msgKeySource, size_t msgKeyOffset,
                                           Sha256& sha256) {
    if (data.size() % 16 != 0)
        throw HalyardException("AES_IGE input size not divisible by 16");
    std::vector<uint8_t> out(data.size());
    EncryptDecryptMessageInto(data, out, encrypt, x, authKey, msgKeySource, msgKeyOffset, sha256);
    return out;
}

int MessagePaddingLength(size_t unpaddedLength) {
    int align = static_cast<int>((2147483632ULL - unpaddedLength) % 16);
    return align + 16 * static_cast<int>(Helpers::PrngRange(2, 15));
}

Sha256Digest MessageKeyLarge(std::span<const uint8_t> authKey, int x,
                             std::span<const uint8_t> paddedPlaintext, Sha256& sha256) {
    CheckAuthKey(authKey);
    sha256.Update(authKey.subspan(88 + x, 32));
    sha256.Update(paddedPlaintext);
    return sha256.Final();
}

std::vector<uint8_t> EncryptMessagePacket(std::span<const uint8_t> plaintext, int64_t authKeyId,
                                          std::span<const uint8_t> authKey, int x, Sha256& sha256) {
    // One buffer for the whole packet: the plaintext is padded, hashed and encrypted in place.
    std::vector<uint8_t> packet;
    packet.reserve(24 + plaintext.size() + 256);
    packet.resize(24);
    TL::AppendBytes(packet, plaintext);
    SealMessagePacket(packet, 0, authKeyId, authKey, x, sha256);
    return packet;
}

void SealMessagePacket(std::vector<uint8_t>& buffer, size_t packetStart, int64_t authKeyId,
                       std::span<const uint8_t> authKey, int x, Sha256& sha256) {
    if (packetStart > buffer.size() || buffer.size() - packetStart < 24)
        throw std::invalid_argument("no room for the packet header");
    size_t bodyStart = packetStart + 24;
    size_t plain = buffer.size() - bodyStart;
    buffer.resize(buffer.size() + static_cast<size_t>(MessagePaddingLength(plain)));
    auto body = std::span(buffer).subspan(bodyStart);
    Helpers::RandomBytes(body.subspan(plain));
    Sha256Digest msgKeyLarge = MessageKeyLarge(authKey, x, body, sha256);
    std::memcpy(buffer.data() + packetStart, &authKeyId, 8);
    std::memcpy(buffer.data() + packetStart + 8, msgKeyLarge.data() + 8, 16);
    EncryptDecryptMessageInto(body, body, true, x, authKey, msgKeyLarge, 8, sha256);
}

namespace {

// The receiver's checks on a decrypted block; fills the header fields and the body length.
template <typename Message>
void CheckDecrypted(std::span<const uint8_t> plain, std::span<const uint8_t> packet,
                    std::span<const uint8_t> authKey, int x, Sha256& sha256, Message& message) {
    if (plain.size() < 36)
        throw HalyardException("Decrypted packet too small: " + std::to_string(plain.size()));

    Sha256Digest check = MessageKeyLarge(authKey, x, plain, sha256);
    if (!EqualDigests(std::span(check).subspan(8, 16), packet.subspan(8, 16)))
        throw HalyardException("Mismatch between MsgKey & decrypted SHA256");

    message.salt = ReadLittle<int64_t>(plain, 0);
    message.sessionId = ReadLittle<int64_t>(plain, 8);
    message.msgId = ReadLittle<int64_t>(plain, 16);
    message.seqNo = ReadLittle<int32_t>(plain, 24);
    int32_t length = ReadLittle<int32_t>(plain, 28);
    if (length < 0 || length % 4 != 0)
        throw HalyardException("Invalid message_data_length: " + std::to_string(length));
    int64_t available = static_cast<int64_t>(plain.size()) - 32;
    int64_t padding = available - length;
    if (padding < 12 || padding > 1024)
        throw HalyardException("Invalid message padding length: " + std::to_string(available) + "-" +
                               std::to_string(length));
    message.bodyLength = static_cast<size_t>(length);
}

// Bytes beyond the last whole block (transport padding) are not part of the message.
size_t EncryptedLength(std::span<const uint8_t> packet, std::span<const uint8_t> authKey) {
    CheckAuthKey(authKey);
    if (packet.size() < 24)
        throw HalyardException("Decrypted packet too small: 0");
    return (packet.size() - 24) / 16 * 16;
}

} // namespace

DecryptedMessage DecryptMessagePacket(std::span<const uint8_t> packet, std::span<const uint8_t> authKey,
                                      int x, Sha256& sha256) {
    size_t dataLength = EncryptedLength(packet, authKey);
    DecryptedMessage message;
    message.plaintext =
        EncryptDecryptMessage(packet.subspan(24, dataLength), false, x, authKey, packet, 8, sha256);
    CheckDecrypted(message.plaintext, packet, authKey, x, sha256, message);
    return message;
}

DecryptedView DecryptMessagePacketInPlace(std::span<uint8_t> packet, std::span<const uint8_t> authKey, int x,
                                          Sha256& sha256) {
    size_t dataLength = EncryptedLength(packet, authKey);
    auto data = packet.subspan(24, dataLength);
    EncryptDecryptMessageInto(data, data, false, x, authKey, packet, 8, sha256);
    DecryptedView message;
    message.plaintext = data;
    CheckDecrypted(data, packet, authKey, x, sha256, message);
    return message;
}

} // namespace Halyard::Encryption
