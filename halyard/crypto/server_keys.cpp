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
#include <mutex>
#include <sstream>

namespace Halyard::Encryption {

namespace {

// Written only by LoadPublicKey; the exchange reads it. The mutex keeps concurrent first loads
// by several clients from tearing the map.
std::mutex registryMutex;
std::map<int64_t, RsaPublicKey>& Registry() {
    static std::map<int64_t, RsaPublicKey> registry;
    return registry;
}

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

void LoadPublicKey(std::string_view pem) {
    RsaPublicKey key = ParseRsaPublicKeyPem(pem);
    int64_t fingerprint = RsaFingerprint(key);
    {
        std::lock_guard lock(registryMutex);
        Registry()[fingerprint] = std::move(key);
    }
    Logf(1, "Loaded a public key with fingerprint {:X}", static_cast<uint64_t>(fingerprint));
}

std::string DefaultServerKeysPem() {
    const char* path = std::getenv("HALYARD_SERVER_KEYS");
    if (path == nullptr || *path == '\0')
        return std::string(BuiltInServerKeysPem);
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw HalyardException(std::string("Could not read the server keys file ") + path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void LoadDefaultPublicKeys() {
    auto blocks = SplitPemBlocks(DefaultServerKeysPem());
    if (blocks.empty())
        throw HalyardException("No server public key found");
    for (const auto& block : blocks)
        LoadPublicKey(block);
}

std::optional<RsaPublicKey> FindPublicKey(int64_t fingerprint) {
    std::lock_guard lock(registryMutex);
    auto it = Registry().find(fingerprint);
    if (it == Registry().end())
        return std::nullopt;
    return it->second;
}

bool PublicKeysEmpty() {
    std::lock_guard lock(registryMutex);
    return Registry().empty();
}

void ClearPublicKeys() {
    std::lock_guard lock(registryMutex);
    Registry().clear();
}

} // namespace Halyard::Encryption
