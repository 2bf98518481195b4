#include "halyard/crypto/server_keys.h"

#include "halyard/crypto/big_integer.h"
#include "halyard/crypto/hash.h"
#include "halyard/crypto/published_constants.h"
#include "halyard/tl/serialization.h"
#include "halyard/util/errors.h"
#include "halyard/util/log.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Halyard::Encryption {

namespace {

std::vector<uint8_t> BnParam(EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1)
        throw HalyardException("Could not read the RSA public key");
    std::vector<uint8_t> bytes(BN_num_bytes(bn));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return bytes;
}

} // namespace

int64_t RsaFingerprint(const RsaPublicKey& key) {
    TL::Writer writer;
    TL::Serialization::WriteTLBytes(writer, key.n);
    TL::Serialization::WriteTLBytes(writer, key.e);
    auto digest = Sha1::Hash({writer.Data()});
    uint64_t value = 0;
    for (int i = 19; i >= 12; --i)
        value = (value << 8) | digest[i];
    return static_cast<int64_t>(value);
}

RsaPublicKey ParseRsaPublicKeyPem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr)
        throw std::bad_alloc();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    int ok = PEM_read_bio(bio, &name, &header, &der, &length);
    BIO_free(bio);
    std::string type = ok == 1 ? name : "";
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (ok != 1 || type != "RSA PUBLIC KEY") {
        OPENSSL_free(der);
        throw HalyardException("Invalid RSA public key PEM");
    }
    const unsigned char* p = der;
    EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length);
    OPENSSL_free(der);
    if (pkey == nullptr)
        throw HalyardException("Invalid RSA public key PEM");
    RsaPublicKey key;
    try {
        key.n = BnParam(pkey, OSSL_PKEY_PARAM_RSA_N);
        key.e = BnParam(pkey, OSSL_PKEY_PARAM_RSA_E);
    } catch (...) {
        EVP_PKEY_free(pkey);
        throw;
    }
    EVP_PKEY_free(pkey);
    // The export is already minimal; the rule still drops a leading zero byte if one appears.
    if (!key.n.empty() && key.n[0] == 0)
        key.n.erase(key.n.begin());
    return key;
}

std::vector<std::string> SplitPemBlocks(std::string_view text) {
    static constexpr std::string_view begin = "-----BEGIN ";
    static constexpr std::string_view endMarker = "-----END ";
    std::vector<std::string> blocks;
    size_t pos = 0;
    while ((pos = text.find(begin, pos)) != std::string_view::npos) {
        size_t end = text.find(endMarker, pos);
        if (end == std::string_view::npos)
            break;
        size_t close = text.find("-----", end + endMarker.size());
        if (close == std::string_view::npos)
            break;
        close += 5;
        blocks.emplace_back(text.substr(pos, close - pos));
        pos = close;
    }
    return blocks;
}

ServerKeys ServerKeys::FromPem(std::string_view text) {
    auto blocks = SplitPemBlocks(text);
    if (blocks.empty())
        throw HalyardException("No server public key found");
    ServerKeys keys;
    for (const auto& block : blocks)
        keys.LoadPublicKey(block);
    return keys;
}

ServerKeys ServerKeys::FromSetting(std::string_view value) {
    if (value.find("-----BEGIN ") != std::string_view::npos)
        return FromPem(value);
    if (value.empty())
        throw HalyardException("The server_keys setting is empty");
    std::string path(value);
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw HalyardException("Could not read the server keys file " + path);
    std::ostringstream content;
    content << file.rdbuf();
    return FromPem(content.str());
}

ServerKeys ServerKeys::Default() {
    return FromSetting(DefaultServerKeysSetting());
}

void ServerKeys::LoadPublicKey(std::string_view pem) {
    RsaPublicKey key = ParseRsaPublicKeyPem(pem);
    int64_t fingerprint = RsaFingerprint(key);
    keys_[fingerprint] = std::move(key);
    Logf(1, "Loaded a public key with fingerprint {:X}", static_cast<uint64_t>(fingerprint));
}

void ServerKeys::LoadDefaultPublicKeys() {
    for (auto& [fingerprint, key] : Default().keys_)
        keys_[fingerprint] = std::move(key);
}

const RsaPublicKey* ServerKeys::Find(int64_t fingerprint) const {
    auto it = keys_.find(fingerprint);
    return it == keys_.end() ? nullptr : &it->second;
}

std::vector<int64_t> ServerKeys::Fingerprints() const {
    std::vector<int64_t> fingerprints;
    for (const auto& entry : keys_)
        fingerprints.push_back(entry.first);
    return fingerprints;
}

std::string DefaultServerKeysSetting() {
    const char* path = std::getenv("HALYARD_SERVER_KEYS");
    if (path == nullptr || *path == '\0')
        return std::string(BuiltInServerKeysPem);
    return path;
}

} // namespace Halyard::Encryption
