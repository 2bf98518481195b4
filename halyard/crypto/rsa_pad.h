#pragma once
// The RSA padding of the key exchange's first secret message (p_q_inner_data), both ways.

#include "halyard/crypto/big_integer.h"
#include "halyard/crypto/server_keys.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace Halyard::Encryption {

// Largest serialized p_q_inner_data that fits the padded block.
inline constexpr size_t MaxRsaPadData = 144;

// temp_key ‖ reversed(data with padding) ‖ SHA-256 under AES-IGE, then x^e mod n, retried with a
// new temporary key until the block is below the modulus. Returns 256 bytes; fails with
// "PQInnerData too big" for more than 144 bytes of data.
std::vector<uint8_t> RsaPadEncrypt(std::span<const uint8_t> data, const RsaPublicKey& key);

// The server's inverse given its private exponent: the 192 bytes of data with padding (the TL
// object at their start). Fails with HalyardException when the block does not check out.
std::vector<uint8_t> RsaPadDecrypt(std::span<const uint8_t> encrypted, const BigInteger& n,
                                   const BigInteger& d);

// Key and IV of the server's DH answer and the client's DH parameters, from the two nonces.
struct TmpAesKeyIv {
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 32> iv;
};
TmpAesKeyIv ConstructTmpAESKeyIV(std::span<const uint8_t> serverNonce, std::span<const uint8_t> newNonce);

// auth_key_id: SHA-1(auth key) bytes 12-19, little-endian.
int64_t AuthKeyId(std::span<const uint8_t> authKey);

// new_nonce_hashN: SHA-1(new_nonce ‖ N ‖ SHA-1(auth key) bytes 0-7) bytes 4-19.
std::array<uint8_t, 16> NewNonceHash(std::span<const uint8_t> newNonce, uint8_t number,
                                     std::span<const uint8_t> authKey);

// The first server salt: new_nonce bytes 0-7 XOR server_nonce bytes 0-7, little-endian.
int64_t InitialSalt(std::span<const uint8_t> newNonce, std::span<const uint8_t> serverNonce);

} // namespace Halyard::Encryption
