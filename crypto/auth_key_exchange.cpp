#include "crypto/auth_key_exchange.h"

#include "crypto/aes.h"
#include "crypto/arithmetic.h"
#include "crypto/dh_checks.h"
#include "crypto/hash.h"
#include "crypto/rsa_pad.h"
#include "crypto/server_keys.h"
#include "tl/serialization.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/random.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

namespace Halyard::Encryption {

namespace {

namespace Ser = TL::Serialization;

constexpr uint32_t PQInnerDataDcCtor = 0xa9f55f95;
constexpr uint32_t ServerDHInnerDataCtor = 0xb5890dba;
constexpr uint32_t ClientDHInnerDataCtor = 0x6643b654;

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

int64_t NowTicks() {
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// hh:mm:ss, with ".fffffff" when the fraction is not zero.
std::string TimeOfDay(int64_t ticks) {
    constexpr int64_t perSecond = 10000000, perDay = 86400 * perSecond;
    int64_t inDay = ((ticks % perDay) + perDay) % perDay;
    int64_t seconds = inDay / perSecond, fraction = inDay % perSecond;
    std::string text = fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (fraction != 0)
        text += fmt::format(".{:07}", fraction);
    return text;
}

struct ServerDHInner {
    TL::Int128 nonce, serverNonce;
    int32_t g = 0;
    std::vector<uint8_t> dhPrime, gA;
    int32_t serverTime = 0;
};

// 20 bytes of SHA-1, the object, at most 15 bytes of padding.
ServerDHInner ReadServerDHInner(std::span<const uint8_t> answer) {
    TL::Reader reader(answer);
    reader.Skip(20);
    if (reader.ReadUInt32() != ServerDHInnerDataCtor)
        throw HalyardException("not server_DH_inner_data");
    ServerDHInner inner;
    inner.nonce = reader.ReadInt128();
    inner.serverNonce = reader.ReadInt128();
    inner.g = reader.ReadInt32();
    inner.dhPrime = Ser::ReadTLBytes(reader);
    inner.gA = Ser::ReadTLBytes(reader);
    inner.serverTime = reader.ReadInt32();
    if (reader.Remaining() >= 16)
        throw HalyardException("Too much pad");
    auto hash = Sha1::Hash({answer.subspan(20, reader.Position() - 20)});
    if (!EqualDigests(hash, answer.first(20)))
        throw HalyardException("Answer SHA1 mismatch");
    return inner;
}

void CheckNonces(const TL::Int128& nonce, const TL::Int128& expectedNonce, const TL::Int128& serverNonce,
                 const TL::Int128& expectedServerNonce) {
    if (nonce != expectedNonce)
        throw HalyardException("Nonce mismatch");
    if (serverNonce != expectedServerNonce)
        throw HalyardException("Server Nonce mismatch");
}

} // namespace

int32_t KeyExchangeDcNumber(const AuthKeyExchangeDc& dc) {
    int32_t number = dc.dataCenterId;
    if (dc.testMode)
        number += 10000;
    return dc.mediaOnly ? -number : number;
}

boost::asio::awaitable<AuthorizationKey>
CreateAuthorizationKey(IKeyExchangeChannel& channel, const AuthKeyExchangeDc& dc,
                       std::function<void(int64_t)> onServerTimeOffset) {
    if (PublicKeysEmpty())
        LoadDefaultPublicKeys();

    TL::Int128 nonce;
    Helpers::RandomBytes(nonce.Bytes);
    ResPQAnswer resPQ = co_await channel.ReqPqMulti(nonce);
    if (resPQ.nonce != nonce)
        throw HalyardException("Nonce mismatch");

    std::optional<RsaPublicKey> publicKey;
    int64_t fingerprint = 0;
    for (int64_t candidate : resPQ.fingerprints) {
        publicKey = FindPublicKey(candidate);
        if (publicKey) {
            fingerprint = candidate;
            break;
        }
    }
    if (!publicKey)
        throw HalyardException("Couldn't match any server_public_key_fingerprints");
    Logf(2, "Selected public key with fingerprint {:X}", static_cast<uint64_t>(fingerprint));

    uint64_t pq = Helpers::FromBigEndian(resPQ.pq);
    uint64_t p = Helpers::PQFactorize(pq);
    if (p <= 1 || pq % p != 0)
        throw HalyardException("Could not factorize pq");
    uint64_t q = pq / p;
    auto pBytes = Helpers::ToBigEndian(p);
    auto qBytes = Helpers::ToBigEndian(q);

    TL::Int256 newNonce;
    Helpers::RandomBytes(newNonce.Bytes);
    TL::Writer inner;
    inner.WriteUInt32(PQInnerDataDcCtor);
    Ser::WriteTLBytes(inner, resPQ.pq);
    Ser::WriteTLBytes(inner, pBytes);
    Ser::WriteTLBytes(inner, qBytes);
    inner.WriteInt128(nonce);
    inner.WriteInt128(resPQ.serverNonce);
    inner.WriteInt256(newNonce);
    inner.WriteInt32(KeyExchangeDcNumber(dc));
    auto encryptedData = RsaPadEncrypt(inner.Data(), *publicKey);
    OPENSSL_cleanse(inner.Buffer().data(), inner.Buffer().size());

    ServerDHParamsAnswer dhParams =
        co_await channel.ReqDHParams(nonce, resPQ.serverNonce, pBytes, qBytes, fingerprint, encryptedData);
    int64_t localTicks = NowTicks();
    if (!dhParams.ok)
        throw HalyardException("not server_DH_params_ok");
    CheckNonces(dhParams.nonce, nonce, dhParams.serverNonce, resPQ.serverNonce);

    auto tmp = ConstructTmpAESKeyIV(resPQ.serverNonce.Bytes, newNonce.Bytes);
    auto answer = AES_IGE_EncryptDecrypt(dhParams.encryptedAnswer, tmp.key, tmp.iv, false);
    ServerDHInner dhInner = ReadServerDHInner(answer);
    CheckNonces(dhInner.nonce, nonce, dhInner.serverNonce, resPQ.serverNonce);

    BigInteger gA = BigInteger::FromBigEndian(dhInner.gA);
    BigInteger dhPrime = BigInteger::FromBigEndian(dhInner.dhPrime);
    CheckGoodPrime(dhPrime, dhInner.g);

    int64_t serverTicks = static_cast<int64_t>(dhInner.serverTime) * 10000000;
    int64_t offset = serverTicks - localTicks;
    if (onServerTimeOffset)
        onServerTimeOffset(offset);
    Logf(1, "Time offset: {} | Server: {} UTC | Local: {} UTC", offset, TimeOfDay(serverTicks),
         TimeOfDay(localTicks));

    std::vector<uint8_t> bBytes(256);
    Helpers::RandomBytes(bBytes);
    BigInteger b = BigInteger::FromBigEndian(bBytes);
    OPENSSL_cleanse(bBytes.data(), bBytes.size());
    BigInteger g(static_cast<uint64_t>(static_cast<uint32_t>(dhInner.g)));
    BigInteger gB = g.ModPow(b, dhPrime);
    CheckGoodGaAndGb(gA, dhPrime);
    CheckGoodGaAndGb(gB, dhPrime);

    TL::Writer clientInner;
    clientInner.WriteZeros(20);
    clientInner.WriteUInt32(ClientDHInnerDataCtor);
    clientInner.WriteInt128(nonce);
    clientInner.WriteInt128(resPQ.serverNonce);
    clientInner.WriteInt64(0); // retry_id
    Ser::WriteTLBytes(clientInner, gB.ToBigEndian());
    size_t objectLength = clientInner.Position() - 20;
    auto& buffer = clientInner.Buffer();
    size_t padded = (buffer.size() + 15) / 16 * 16;
    buffer.resize(padded);
    Helpers::RandomBytes(std::span(buffer).subspan(20 + objectLength));
    auto clientHash = Sha1::Hash({std::span<const uint8_t>(buffer).subspan(20, objectLength)});
    std::memcpy(buffer.data(), clientHash.data(), 20);
    auto encryptedClient = AES_IGE_EncryptDecrypt(buffer, tmp.key, tmp.iv, true);

    DhGenAnswer dhGen = co_await channel.SetClientDHParams(nonce, resPQ.serverNonce, encryptedClient);

    auto authKey = Helpers::To256Bytes(gA.ModPow(b, dhPrime));
    if (dhGen.kind != DhGenAnswer::Kind::Ok)
        throw HalyardException("not dh_gen_ok");
    CheckNonces(dhGen.nonce, nonce, dhGen.serverNonce, resPQ.serverNonce);
    auto expectedHash = NewNonceHash(newNonce.Bytes, 1, authKey);
    if (!EqualDigests(expectedHash, dhGen.newNonceHash.Bytes))
        throw HalyardException("setClientDHparamsAnswer.new_nonce_hashN mismatch");

    AuthorizationKey result;
    result.authKeyId = AuthKeyId(authKey);
    result.authKey = std::move(authKey);
    result.salt = InitialSalt(newNonce.Bytes, resPQ.serverNonce.Bytes);
    result.serverTimeOffset = offset;
    OPENSSL_cleanse(newNonce.data(), newNonce.size());
    co_return result;
}

} // namespace Halyard::Encryption
