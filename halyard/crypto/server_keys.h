#pragma once
// The servers' RSA public keys: parsing, fingerprints, and the set of keys a client accepts.

#include <cstdint>
#include <map>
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

// The keys one client accepts from its data centres, by fingerprint. Each client takes its own set
// from its "server_keys" setting at every key exchange, so clients of one process may talk to data
// centres with different keys.
class ServerKeys {
public:
    // Every key of a PEM text, in order; fails with HalyardException when it holds none.
    static ServerKeys FromPem(std::string_view text);
    // A "server_keys" setting: PEM text (it holds a "-----BEGIN " marker), or the path of a PEM file.
    static ServerKeys FromSetting(std::string_view value);
    // The default setting's keys: the file HALYARD_SERVER_KEYS names, or else the built-in keys.
    static ServerKeys Default();

    // Adds or replaces the entry for the key's fingerprint; logs the fingerprint.
    void LoadPublicKey(std::string_view pem);
    // Adds the default keys.
    void LoadDefaultPublicKeys();

    // Null when the fingerprint is not in the set.
    const RsaPublicKey* Find(int64_t fingerprint) const;
    bool Empty() const { return keys_.empty(); }
    std::vector<int64_t> Fingerprints() const;

private:
    std::map<int64_t, RsaPublicKey> keys_;
};

// The default of the "server_keys" setting: the path HALYARD_SERVER_KEYS gives, or else the built-in
// keys as PEM text.
std::string DefaultServerKeysSetting();

} // namespace Halyard::Encryption
