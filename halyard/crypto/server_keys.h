#pragma once
// The process-wide registry of the servers' RSA public keys, indexed by fingerprint.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Encryption {

// rsa_public_key: the modulus without a leading zero byte and the exponent, both big-endian.
struct RsaPublicKey {
    std::vector<uint8_t> n;
    std::vector<uint8_t> e;
};

// SHA-1 of the serialized rsa_public_key fields (n and e as TL byte strings), bytes 12-19 read as
// a little-endian signed integer.
int64_t RsaFingerprint(const RsaPublicKey& key);

// Parses one PKCS#1 "RSA PUBLIC KEY" PEM block; fails with HalyardException.
RsaPublicKey ParseRsaPublicKeyPem(std::string_view pem);

// Every PEM block of a text, in order.
std::vector<std::string> SplitPemBlocks(std::string_view text);

// Adds or replaces the registry entry for the key's fingerprint; logs the fingerprint.
void LoadPublicKey(std::string_view pem);

// Loads the built-in server keys: the published ones, or - when HALYARD_SERVER_KEYS names a PEM
// file - every key of that file instead.
void LoadDefaultPublicKeys();

// The PEM text LoadDefaultPublicKeys uses (the file's content or the built-in keys).
std::string DefaultServerKeysPem();

std::optional<RsaPublicKey> FindPublicKey(int64_t fingerprint);
bool PublicKeysEmpty();
// For tests and hosts that bring their own keys.
void ClearPublicKeys();

} // namespace Halyard::Encryption
