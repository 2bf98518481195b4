#pragma once
// The obfuscated transport: the 64-byte header that opens every TCP connection and the AES-256-CTR
// stream ciphers of both directions, for the client side and the data centre's side.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace Halyard::Encryption {

class CtrStretch;

// AES-256-CTR with a 128-bit big-endian counter; state carries across calls, so a frame may be
// processed in several pieces. Encryption and decryption are the same operation.
class AesCtr {
public:
    AesCtr(std::span<const uint8_t> key, std::span<const uint8_t> counter);
    ~AesCtr();
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;

    // XORs the buffer in place with the next key-stream bytes.
    void EncryptDecrypt(std::span<uint8_t> buffer);
    // The same for the first `length` bytes; a length of 0 or less does nothing.
    void EncryptDecrypt(uint8_t* buffer, int64_t length);
    // Moves past the next `length` key-stream bytes and hands them out, to be applied elsewhere
    // (on another thread, into another buffer) while this cipher goes on with the bytes after them.
    CtrStretch Skip(size_t length);
    // Key-stream bytes used or skipped so far.
    uint64_t Position() const { return position_; }
    // Releases the AES transform; any later use fails with ObjectDisposedError.
    void Dispose();

private:
    EVP_CIPHER_CTX* ctx_;
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, 16> counter_{};
    uint64_t position_ = 0;
};

// A stretch of an AesCtr key stream, cut out by Skip: it holds its own copy of the key and touches
// nothing else, so it may be applied on any thread.
class CtrStretch {
public:
    CtrStretch(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> counter, uint64_t position,
               size_t length);
    ~CtrStretch();
    CtrStretch(const CtrStretch&) = default;
    CtrStretch& operator=(const CtrStretch&) = default;

    size_t Length() const { return length_; }
    // out = in XOR the stretch; both exactly Length() bytes, the same buffer or apart.
    void Apply(std::span<const uint8_t> in, std::span<uint8_t> out) const;
    void Apply(std::span<uint8_t> buffer) const { Apply(buffer, buffer); }

private:
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, 16> counter_{};
    uint64_t position_ = 0;
    size_t length_ = 0;
};

inline constexpr uint8_t IntermediateProtocol = 0xEE;
inline constexpr uint8_t PaddedIntermediateProtocol = 0xDD;

struct Obfuscation {
    std::unique_ptr<AesCtr> sendCtr;
    std::unique_ptr<AesCtr> recvCtr;
    std::array<uint8_t, 64> header{};
};

// Client side: draws the header (proxy key: 16 bytes, or empty for a direct connection), places
// the protocol tag and the DC number (its low 16 bits) and derives both ciphers. The send cipher
// has already consumed the 64 header bytes.
Obfuscation InitObfuscation(std::optional<std::span<const uint8_t>> proxyKey, uint8_t protocol, int dc);

// Whether a draw of the header's first 8 bytes must be rejected (looks like another protocol).
bool IsForbiddenHeaderStart(std::span<const uint8_t> first8);

// Data-centre side: what a received header says, and the ciphers of the server's two directions.
struct AcceptedObfuscation {
    std::unique_ptr<AesCtr> sendCtr; // server to client (the client's receive cipher)
    std::unique_ptr<AesCtr> recvCtr; // client to server, past the 64 header bytes
    uint8_t protocol = 0;
    int16_t dc = 0;
};

// Derives the server's ciphers from a received header and decrypts its tag; fails with
// HalyardException "Invalid obfuscation header" unless the tag is ee ee ee ee or dd dd dd dd.
AcceptedObfuscation AcceptObfuscation(std::span<const uint8_t> header,
                                      std::optional<std::span<const uint8_t>> proxyKey);

} // namespace Halyard::Encryption
