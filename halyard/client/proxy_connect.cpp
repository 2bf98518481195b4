// The MTProxy path of a connection: the link's secret decides the key, the padded framing and the
// fake-TLS disguise; the proxy learns the data centre from the obfuscation header.

#include "halyard/client/dc_options.h"
#include "halyard/client/internal.h"
#include "halyard/crypto/tls_stream.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"
#include "halyard/util/socket_error.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

// Lets the fake-TLS stream sit on the connection while the client keeps the connection itself for
// its state queries.
class SharedStream : public IStream {
public:
    explicit SharedStream(std::shared_ptr<IStream> inner) : inner_(std::move(inner)) {}
    awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        co_return co_await inner_->ReadSomeAsync(buffer);
    }
    awaitable<void> WriteAsync(std::span<const uint8_t> data) override { co_await inner_->WriteAsync(data); }
    void Close() override { inner_->Close(); }

private:
    std::shared_ptr<IStream> inner_;
};

// A proxy that cannot read the obfuscation header under its secret closes the connection without
// a byte: said so, instead of a bare reset or end of stream.
class ProxiedTcp : public TcpConnection {
public:
    ProxiedTcp(std::shared_ptr<TcpConnection> inner, std::string proxy)
        : inner_(std::move(inner)), proxy_(std::move(proxy)) {}
    bool Connected() const override { return inner_->Connected(); }
    void Cancel() override { inner_->Cancel(); }
    awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        size_t n = 0;
        boost::system::error_code failure;
        try {
            n = co_await inner_->ReadSomeAsync(buffer);
        } catch (const boost::system::system_error& e) {
            if (answered_ || e.code() == boost::asio::error::operation_aborted)
                throw;
            failure = e.code();
        }
        if (!failure && (n > 0 || buffer.empty() || answered_)) {
            answered_ = answered_ || n > 0;
            co_return n;
        }
        throw SocketError(failure ? failure : boost::asio::error::eof,
                          fmt::format("The proxy {} closed the connection before it answered; the proxy "
                                      "secret may be wrong",
                                      proxy_));
    }
    awaitable<void> WriteAsync(std::span<const uint8_t> data) override { co_await inner_->WriteAsync(data); }
    void Close() override { inner_->Close(); }

private:
    std::shared_ptr<TcpConnection> inner_;
    std::string proxy_;
    bool answered_ = false;
};

} // namespace

awaitable<void> Client::ConnectProxyAsync(std::shared_ptr<Connection> connection, int& dcNumber) {
    if (state_->config && state_->config->test_mode)
        dcNumber += 10000;
    if (state_->dcSession->DataCenter && (FlagsOf(*state_->dcSession->DataCenter) & DcMediaOnly))
        dcNumber = -dcNumber;
    Wire::ProxyLink link = Wire::ParseProxyUrl(*ProxyUrl);
    connection->UseCodec(
        FrameCodec(link.padded ? FrameCodec::Kind::PaddedIntermediate : FrameCodec::Kind::Intermediate));
    connection->UseProxyKey(link.key);
    Logf(2, "Connecting to DC {} via MTProxy {}:{}...", dcNumber, link.server, link.port);
    auto tcp = std::shared_ptr<TcpConnection>(co_await TcpHandler(link.server, link.port));
    ThrowIfReset(*connection, tcp.get());
    if (link.tlsDomain.empty()) {
        auto proxied = std::make_shared<ProxiedTcp>(tcp, Wire::EndpointText(link.server, link.port));
        connection->Attach(proxied, proxied);
        co_return;
    }
    // A reset during the handshake must end its reads, as it ends the reactor's later.
    std::weak_ptr<TcpConnection> weakTcp = tcp;
    CancellationToken token = connection->Token();
    token.OnCancel([weakTcp] {
        if (auto connection = weakTcp.lock())
            connection->Cancel();
    });
    std::unique_ptr<TlsStream> tls;
    std::unique_ptr<IStream> inner = std::make_unique<SharedStream>(tcp);
    try {
        tls = co_await TlsStream::HandshakeAsync(std::move(inner), link.key, link.tlsDomain, token);
    } catch (...) {
        tcp->Close();
        throw;
    }
    ThrowIfReset(*connection, tcp.get());
    connection->Attach(tcp, std::shared_ptr<IStream>(std::move(tls)));
}

} // namespace Halyard
