// The HTTP transport on the data centre endpoints: POST /api, one packet each way.

#include "fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/vector_body.hpp>

namespace HalyardTestDC::Testing {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct HttpAnswer {
    int status = 0;
    std::vector<uint8_t> body;
};

HttpAnswer Post(int port, std::span<const uint8_t> body, const char* target = "/api") {
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::vector_body<uint8_t>> req(http::verb::post, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.body().assign(body.begin(), body.end());
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::vector_body<uint8_t>> res;
    boost::system::error_code ec;
    http::read(s, buf, res, ec);
    if (ec)
        return HttpAnswer{-1, {}};
    return HttpAnswer{static_cast<int>(res.result_int()), res.body()};
}

// Builds encrypted packets without a TCP connection of its own.
class HttpClient {
public:
    HttpClient(std::array<uint8_t, 256> key, int64_t salt) : key_(key), salt_(salt) {
        auto d = Halyard::Sha1::Hash({key_});
        for (int i = 7; i >= 0; --i)
            keyId_ = (keyId_ << 8) | d[12 + static_cast<size_t>(i)];
        sessionId_ = Halyard::Helpers::RandomLong();
    }
    int64_t KeyId() const { return keyId_; }
    std::vector<uint8_t> Packet(std::span<const uint8_t> body, int64_t& msgId, bool content = true) {
        using namespace std::chrono;
        int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
        msgId = (((ns / 1000000000) << 32) | (((ns % 1000000000) << 32) / 1000000000)) & ~int64_t{3};
        if (msgId <= last_)
            msgId = last_ + 4;
        last_ = msgId;
        WireWriter p;
        p.Long(salt_).Long(sessionId_).Long(msgId).Int(content ? 2 * count_++ + 1 : 2 * count_);
        p.Int(static_cast<int32_t>(body.size())).Raw(body);
        return Halyard::Encryption::EncryptMessagePacket(p.Data(), keyId_, key_,
                                                         Halyard::Encryption::ClientToServer, sha_);
    }
    std::vector<Item> Open(std::span<const uint8_t> packet) {
        auto m = Halyard::Encryption::DecryptMessagePacket(packet, key_, Halyard::Encryption::ServerToClient,
                                                           sha_);
        Received r;
        r.msgId = m.msgId;
        r.seqNo = m.seqNo;
        auto b = m.Body();
        r.body.assign(b.begin(), b.end());
        return Flatten(r);
    }

private:
    std::array<uint8_t, 256> key_;
    int64_t keyId_ = 0, salt_, sessionId_, last_ = 0;
    int32_t count_ = 0;
    Halyard::Sha256 sha_;
};

using Http = DcFixture;

TEST_F(Http, PostApiCarriesOnePacketEachWay) {
    Start();
    auto key = RandomKey();
    server->InstallAuthKey(2, key, 9);
    HttpClient c(key, 9);
    int64_t id;
    auto a = Post(server->Port(), c.Packet(InitConnectionGetConfig(server->Config().apiId), id));
    ASSERT_EQ(a.status, 200);
    bool answered = false;
    for (auto& it : c.Open(a.body))
        if (it.Ctor() == Ctor::RpcResult) {
            auto r = ReadRpcResult(it);
            EXPECT_EQ(r.reqMsgId, id);
            EXPECT_FALSE(r.error);
            answered = true;
        }
    EXPECT_TRUE(answered);
}

TEST_F(Http, HttpWaitIsHeldUntilMaxWait) {
    Start();
    auto key = RandomKey();
    server->InstallAuthKey(2, key, 9);
    HttpClient c(key, 9);
    int64_t id;
    Post(server->Port(), c.Packet(InitConnectionGetConfig(server->Config().apiId), id));
    WireWriter wait;
    wait.UInt(Ctor::HttpWait).Int(0).Int(0).Int(400);
    auto t0 = std::chrono::steady_clock::now();
    auto a = Post(server->Port(), c.Packet(wait.Data(), id, false));
    auto held = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(a.status, 200);
    EXPECT_GE(held, std::chrono::milliseconds(350));
    // Nothing to say: an empty container, which flattens to no items.
    EXPECT_TRUE(c.Open(a.body).empty());
}

TEST_F(Http, UnknownKeyIs404AndOtherPathsAreRefused) {
    Start();
    HttpClient c(RandomKey(), 1);
    int64_t id;
    EXPECT_EQ(Post(server->Port(), c.Packet(Wrapped(0xc4f9186b), id)).status, 404);
    EXPECT_EQ(Post(server->Port(), std::vector<uint8_t>(8), "/other").status, 404);
}

TEST_F(Http, ForgottenKeyIs404ForEveryLaterRequest) {
    ServerOptions o;
    o.faults = {ParseFault("forget_key")};
    Start(o);
    auto key = RandomKey();
    server->InstallAuthKey(2, key, 9);
    HttpClient c(key, 9);
    int64_t id;
    EXPECT_EQ(Post(server->Port(), c.Packet(InitConnectionGetConfig(server->Config().apiId), id)).status,
              404);
    EXPECT_EQ(Post(server->Port(), c.Packet(InitConnectionGetConfig(server->Config().apiId), id)).status,
              404);
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(Http, KeyExchangeStepsMayArriveOnSeparateConnections) {
    Start();
    // The first step over HTTP; the answer names the exchange's server nonce.
    std::array<uint8_t, 16> nonce;
    Halyard::Helpers::RandomBytes(nonce);
    WireWriter body;
    body.UInt(Ctor::ReqPqMulti).Raw(nonce);
    WireWriter packet;
    using namespace std::chrono;
    int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    packet.Long(0).Long(((ns / 1000000000) << 32) & ~int64_t{3}).Int(20).Raw(body.Data());
    auto a = Post(server->Port(), packet.Data());
    ASSERT_EQ(a.status, 200);
    WireReader r(a.body);
    EXPECT_EQ(r.Long(), 0);
    r.Long();
    r.Int();
    EXPECT_EQ(r.UInt(), 0x05162463u);
    // A second step for a nonce the server never saw is refused.
    WireWriter dh;
    std::array<uint8_t, 16> other{};
    dh.UInt(Ctor::ReqDHParams)
        .Raw(other)
        .Raw(other)
        .Bytes(std::vector<uint8_t>{1})
        .Bytes(std::vector<uint8_t>{1});
    dh.Long(1).Bytes(std::vector<uint8_t>(256));
    WireWriter p2;
    p2.Long(0).Long(((ns / 1000000000) << 32) + 4).Int(static_cast<int32_t>(dh.Size())).Raw(dh.Data());
    EXPECT_EQ(Post(server->Port(), p2.Data()).status, -1) << "refused without an answer";
}

} // namespace
} // namespace HalyardTestDC::Testing
