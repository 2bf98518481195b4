// The MTProxy front: the secret mixed into both directions, the DC taken from the header, and
// for an ee secret the fake-TLS handshake and records around the obfuscated stream.

#include "fixture.h"

#include "halyard/crypto/tls_stream.h"
#include "halyard/util/errors.h"
#include "tests/support/run_async.h"

#include "testdc/socket_stream.h"
#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

namespace HalyardTestDC::Testing {
namespace {

const std::string Key = "00112233445566778899aabbccddeeff";

std::vector<uint8_t> KeyBytes() {
    return FromHex(Key);
}

class Proxy : public DcFixture {
protected:
    Server& StartWith(const std::string& secret, bool testMode = false) {
        ServerOptions o;
        o.proxySecret = secret;
        o.testMode = testMode;
        return Start(o);
    }
    std::unique_ptr<ScriptedClient> Through(uint8_t protocol, int dcNumber, int dc,
                                            std::vector<uint8_t> key = KeyBytes()) {
        auto k = RandomKey();
        server->InstallAuthKey(dc, k, 3);
        auto c = std::make_unique<ScriptedClient>(server->ProxyPort(), protocol, dcNumber, key);
        c->UseKey(k, 3);
        return c;
    }
};

struct RouteCase {
    const char* name;
    int number;
    int dc;
    bool testMode;
};

class ProxyRoutes : public Proxy, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ProxyRoutes, ReachTheDcTheHeaderNames) {
    auto& p = GetParam();
    StartWith(Key, p.testMode);
    auto c = Through(0xee, p.number, p.dc);
    auto a = Init(*c);
    ASSERT_FALSE(a.error) << a.message;
    EXPECT_EQ(server->Requests().back().dc, p.dc);
}

INSTANTIATE_TEST_SUITE_P(Numbers, ProxyRoutes,
                         ::testing::Values(RouteCase{"dc2", 2, 2, false}, RouteCase{"dc4", 4, 4, false},
                                           RouteCase{"media_dc2", -2, 2, false},
                                           RouteCase{"test_mode_media_dc4", -10004, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Proxy, WrongSecretIsRefused) {
    StartWith(Key);
    auto wrong = KeyBytes();
    wrong[0] ^= 1;
    auto c = Through(0xee, 2, 2, wrong);
    c->Send(InitConnectionGetConfig(server->Config().apiId));
    EXPECT_TRUE(c->Closed());
}

TEST_F(Proxy, TestModeNumberWithoutTestModeIsInvalidDc) {
    StartWith(Key);
    auto c = Through(0xee, 10002, 2);
    auto packet = c->ReadPacket();
    ASSERT_TRUE(packet);
    EXPECT_EQ(WireReader(*packet).Int(), -444);
}

TEST_F(Proxy, PaddedSecretSpeaksOnlyThePaddedFraming) {
    StartWith("dd" + Key);
    auto padded = Through(0xdd, 2, 2);
    EXPECT_FALSE(Init(*padded).error);
    auto plain = Through(0xee, 2, 2);
    plain->Send(InitConnectionGetConfig(server->Config().apiId));
    EXPECT_TRUE(plain->Closed());
}

TEST_F(Proxy, ServerJsonCarriesTheProxyLink) {
    StartWith("dd" + Key);
    auto j = nlohmann::json::parse(ReadFile(dir / "server.json"));
    EXPECT_EQ(j["proxy_port"], server->ProxyPort());
    EXPECT_EQ(j["proxy_url"], server->ProxyUrl());
    EXPECT_NE(server->ProxyUrl().find("secret=dd" + Key), std::string::npos);
}

boost::asio::awaitable<std::vector<uint8_t>> FakeTlsCall(int port, std::vector<uint8_t> key,
                                                         std::array<uint8_t, 256> authKey, int64_t salt,
                                                         std::vector<uint8_t> body) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::ip::tcp::socket s(ex);
    co_await s.async_connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                            static_cast<unsigned short>(port)),
                             boost::asio::use_awaitable);
    std::string domain = "example.com";
    auto tls = co_await Halyard::TlsStream::HandshakeAsync(
        std::make_unique<SocketStream>(std::move(s)), key,
        std::span(reinterpret_cast<const uint8_t*>(domain.data()), domain.size()));
    auto ob = Halyard::Encryption::InitObfuscation(std::span<const uint8_t>(key), 0xdd, 2);
    co_await tls->WriteAsync(ob.header);
    auto digest = Halyard::Sha1::Hash({authKey});
    int64_t keyId = 0;
    for (int i = 7; i >= 0; --i)
        keyId = (keyId << 8) | digest[12 + static_cast<size_t>(i)];
    using namespace std::chrono;
    int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    int64_t msgId = ((ns / 1000000000) << 32) & ~int64_t{3};
    WireWriter plain;
    plain.Long(salt).Long(99).Long(msgId).Int(1).Int(static_cast<int32_t>(body.size())).Raw(body);
    Halyard::Sha256 sha;
    auto packet = Halyard::Encryption::EncryptMessagePacket(plain.Data(), keyId, authKey,
                                                            Halyard::Encryption::ClientToServer, sha);
    auto frame = EncodeFrame(Framing::PaddedIntermediate, packet);
    ob.sendCtr->EncryptDecrypt(frame);
    co_await tls->WriteAsync(frame);
    std::array<uint8_t, 4> len{};
    co_await Halyard::Helpers::FullReadAsync(*tls, len);
    ob.recvCtr->EncryptDecrypt(len);
    size_t n = size_t(len[0]) | size_t(len[1]) << 8 | size_t(len[2]) << 16;
    std::vector<uint8_t> answer(n);
    co_await Halyard::Helpers::FullReadAsync(*tls, answer);
    ob.recvCtr->EncryptDecrypt(answer);
    auto m =
        Halyard::Encryption::DecryptMessagePacket(answer, authKey, Halyard::Encryption::ServerToClient, sha);
    auto b = m.Body();
    co_return std::vector<uint8_t>(b.begin(), b.end());
}

TEST_F(Proxy, FakeTlsSecretCarriesTheStreamInsideRecords) {
    std::string domain = "example.com";
    std::string hexDomain;
    for (unsigned char ch : domain)
        hexDomain += fmt::format("{:02x}", ch);
    StartWith("ee" + Key + hexDomain);
    auto k = RandomKey();
    server->InstallAuthKey(2, k, 3);
    auto body = HalyardTest::RunAsync(
        FakeTlsCall(server->ProxyPort(), KeyBytes(), k, 3, InitConnectionGetConfig(server->Config().apiId)));
    Received r;
    r.body = body;
    bool answered = false;
    for (auto& it : Flatten(r))
        answered = answered || (it.Ctor() == Ctor::RpcResult && !ReadRpcResult(it).error);
    EXPECT_TRUE(answered);
    EXPECT_EQ(server->Requests().back().method, "help.getConfig");
}

TEST_F(Proxy, FakeTlsWithWrongKeyFailsTheHandshake) {
    StartWith("ee" + Key + "6578616d706c652e636f6d");
    auto wrong = KeyBytes();
    wrong[5] ^= 0x40;
    EXPECT_THROW(HalyardTest::RunAsync(FakeTlsCall(server->ProxyPort(), wrong, RandomKey(), 3,
                                                   InitConnectionGetConfig(server->Config().apiId))),
                 Halyard::HalyardException);
}

} // namespace
} // namespace HalyardTestDC::Testing
