// The server side of the key exchange over a real connection, driven by the client-side pieces of
// crypto/ the way the client runs them; the key that results then carries encrypted traffic.

#include "fixture.h"

#include "halyard/crypto/aes.h"
#include "halyard/crypto/arithmetic.h"
#include "halyard/crypto/dh_checks.h"
#include "halyard/crypto/rsa_pad.h"
#include "halyard/crypto/server_keys.h"

namespace HalyardTestDC::Testing {
namespace {

namespace Enc = Halyard::Encryption;
using Halyard::BigInteger;

class KeyExchange : public DcFixture {
protected:
    // Sends one unencrypted request and returns the answer body; nullopt when the server closed.
    std::optional<std::vector<uint8_t>> Bare(ScriptedClient& c, std::span<const uint8_t> body) {
        WireWriter w;
        w.Long(0).Long(c.NextMsgId()).Int(static_cast<int32_t>(body.size())).Raw(body);
        c.SendPacket(w.Data());
        auto packet = c.ReadPacket();
        if (!packet)
            return std::nullopt;
        WireReader r(*packet);
        EXPECT_EQ(r.Long(), 0);
        int64_t msgId = r.Long();
        EXPECT_EQ(msgId % 4, 1) << "an answer's msg_id is 1 mod 4";
        auto b = r.Raw(static_cast<size_t>(r.Int()));
        return std::vector<uint8_t>(b.begin(), b.end());
    }

    // The whole exchange as the client runs it; returns the key (empty on a refusal).
    std::vector<uint8_t> Exchange(ScriptedClient& c, int dcInInner, int64_t& salt) {
        auto pem = ReadFile(server->PublicKeysPath());
        auto pub = Enc::ParseRsaPublicKeyPem(pem);
        int64_t fp = Enc::RsaFingerprint(pub);

        std::array<uint8_t, 16> nonce;
        Halyard::Helpers::RandomBytes(nonce);
        WireWriter req;
        req.UInt(Ctor::ReqPqMulti).Raw(nonce);
        auto resPq = Bare(c, req.Data());
        if (!resPq)
            return {};
        WireReader r(*resPq);
        EXPECT_EQ(r.UInt(), 0x05162463u);
        auto n2 = r.Raw(16);
        EXPECT_TRUE(std::equal(n2.begin(), n2.end(), nonce.begin()));
        auto sn = r.Raw(16);
        std::array<uint8_t, 16> serverNonce;
        std::copy(sn.begin(), sn.end(), serverNonce.begin());
        auto pqBytes = r.Bytes();
        std::vector<uint8_t> pq(pqBytes.begin(), pqBytes.end());
        int32_t nfp = r.VectorHeader();
        bool found = false;
        for (int32_t i = 0; i < nfp; ++i)
            found = found || r.Long() == fp;
        EXPECT_TRUE(found) << "resPQ lists the key of public_keys.pem";
        uint64_t pqv = Halyard::Helpers::FromBigEndian(pq);
        uint64_t p = Halyard::Helpers::PQFactorize(pqv);
        uint64_t q = pqv / p;
        EXPECT_EQ(p * q, pqv);
        EXPECT_GE(p, uint64_t{1} << 30);
        std::array<uint8_t, 32> newNonce;
        Halyard::Helpers::RandomBytes(newNonce);
        WireWriter inner;
        inner.UInt(dcInInner == INT32_MIN ? 0x83c95aec : 0xa9f55f95).Bytes(pq);
        inner.Bytes(Halyard::Helpers::ToBigEndian(p)).Bytes(Halyard::Helpers::ToBigEndian(q));
        inner.Raw(nonce).Raw(serverNonce).Raw(newNonce);
        if (dcInInner != INT32_MIN)
            inner.Int(dcInInner);
        auto encrypted = Enc::RsaPadEncrypt(inner.Data(), pub);
        WireWriter dh;
        dh.UInt(Ctor::ReqDHParams).Raw(nonce).Raw(serverNonce);
        dh.Bytes(Halyard::Helpers::ToBigEndian(p))
            .Bytes(Halyard::Helpers::ToBigEndian(q))
            .Long(fp)
            .Bytes(encrypted);
        auto dhAnswer = Bare(c, dh.Data());
        if (!dhAnswer)
            return {};
        WireReader a(*dhAnswer);
        EXPECT_EQ(a.UInt(), 0xd0e8075cu);
        a.Skip(32);
        auto encAnswer = a.Bytes();
        auto tmp = Enc::ConstructTmpAESKeyIV(serverNonce, newNonce);
        auto plain = Enc::AES_IGE_EncryptDecrypt(encAnswer, tmp.key, tmp.iv, false);
        WireReader in(plain);
        in.Skip(20);
        EXPECT_EQ(in.UInt(), 0xb5890dbau);
        in.Skip(32);
        int g = in.Int();
        auto primeBytes = in.Bytes();
        auto gaBytes = in.Bytes();
        int32_t serverTime = in.Int();
        EXPECT_LE(std::abs(serverTime - static_cast<int32_t>(std::time(nullptr))), 5);
        BigInteger prime = BigInteger::FromBigEndian(primeBytes);
        BigInteger ga = BigInteger::FromBigEndian(gaBytes);
        EXPECT_EQ(g, 3);
        EXPECT_TRUE(prime == Enc::PublishedDhPrime());
        Enc::CheckGoodPrime(prime, g);
        Enc::CheckGoodGaAndGb(ga, prime);
        std::array<uint8_t, 256> bBytes;
        Halyard::Helpers::RandomBytes(bBytes);
        BigInteger b = BigInteger::FromBigEndian(bBytes);
        BigInteger gb = BigInteger(static_cast<uint64_t>(g)).ModPow(b, prime);
        WireWriter cdh;
        cdh.UInt(0x6643b654).Raw(nonce).Raw(serverNonce).Long(0).Bytes(gb.ToBigEndian());
        auto hash = Halyard::Sha1::Hash({cdh.Data()});
        std::vector<uint8_t> block(hash.begin(), hash.end());
        block.insert(block.end(), cdh.Data().begin(), cdh.Data().end());
        while (block.size() % 16)
            block.push_back(0);
        auto encBlock = Enc::AES_IGE_EncryptDecrypt(block, tmp.key, tmp.iv, true);
        WireWriter set;
        set.UInt(Ctor::SetClientDHParams).Raw(nonce).Raw(serverNonce).Bytes(encBlock);
        auto gen = Bare(c, set.Data());
        if (!gen)
            return {};
        auto key = Halyard::Helpers::To256Bytes(ga.ModPow(b, prime));
        WireReader gr(*gen);
        EXPECT_EQ(gr.UInt(), 0x3bcbf734u) << "dh_gen_ok";
        gr.Skip(32);
        auto h1 = gr.Raw(16);
        auto expect = Enc::NewNonceHash(newNonce, 1, key);
        EXPECT_TRUE(std::equal(h1.begin(), h1.end(), expect.begin()));
        salt = Enc::InitialSalt(newNonce, serverNonce);
        return key;
    }
};

struct InnerCase {
    const char* name;
    int dcInInner; // INT32_MIN: p_q_inner_data without a DC number
    int connectDc;
};

class KeyExchangeForms : public KeyExchange, public ::testing::WithParamInterface<InnerCase> {};

TEST_P(KeyExchangeForms, YieldAKeyThatCarriesTraffic) {
    Start();
    auto& p = GetParam();
    ScriptedClient c(server->PortOf(p.connectDc, false), 0xee, p.connectDc);
    int64_t salt = 0;
    auto key = Exchange(c, p.dcInInner, salt);
    ASSERT_EQ(key.size(), 256u);
    // The key works on a new connection of the same DC, with the salt both sides derived.
    ScriptedClient enc(server->PortOf(p.connectDc, false), 0xee, p.connectDc);
    std::array<uint8_t, 256> k;
    std::copy(key.begin(), key.end(), k.begin());
    enc.UseKey(k, salt);
    auto a = Init(enc);
    EXPECT_FALSE(a.error) << a.message;
    EXPECT_EQ(server->CurrentSalt(p.connectDc, enc.KeyId()), salt);
}

INSTANTIATE_TEST_SUITE_P(Forms, KeyExchangeForms,
                         ::testing::Values(InnerCase{"inner_dc", 2, 2},
                                           InnerCase{"inner_no_dc", INT32_MIN, 2},
                                           InnerCase{"first_connection_dc0", 0, 2},
                                           InnerCase{"media_negated", -2, 2}, InnerCase{"dc4", 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyExchange, KeyForAnotherDcIsNotKept) {
    Start();
    ScriptedClient c(server->Port());
    int64_t salt = 0;
    auto key = Exchange(c, 4, salt);
    EXPECT_TRUE(key.empty()) << "the server refused the last step";
}

TEST_F(KeyExchange, KeyIsOnlyValidOnItsDc) {
    Start();
    ScriptedClient c(server->Port());
    int64_t salt = 0;
    auto key = Exchange(c, 2, salt);
    ASSERT_EQ(key.size(), 256u);
    ScriptedClient other(server->PortOf(4, false), 0xee, 4);
    std::array<uint8_t, 256> k;
    std::copy(key.begin(), key.end(), k.begin());
    other.UseKey(k, salt);
    other.Send(InitConnectionGetConfig(server->Config().apiId));
    auto packet = other.ReadPacket();
    ASSERT_TRUE(packet);
    EXPECT_EQ(WireReader(*packet).Int(), -404);
}

} // namespace
} // namespace HalyardTestDC::Testing
