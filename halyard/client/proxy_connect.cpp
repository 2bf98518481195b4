// The MTProxy path of a connection: the link's secret decides the key, the padded framing and the
// fake-TLS disguise; the proxy learns the data centre from the obfuscation header.

#include "halyard/client/dc_options.h"
#include "halyard/client/internal.h"
#include "halyard/crypto/tls_stream.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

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

} // namespace

awaitable<void> Client::ConnectProxyAsync(std::shared_ptr<Connection> connection, int& dcNumber) {
    if (config_ && config_->test_mode)
        dcNumber += 10000;
    if (dcSession_->DataCenter && (FlagsOf(*dcSession_->DataCenter) & DcMediaOnly))
        dcNumber = -dcNumber;
    Wire::ProxyLink link = Wire::ParseProxyUrl(*ProxyUrl);
    connection->UseCodec(
        FrameCodec(link.padded ? FrameCodec::Kind::PaddedIntermediate : FrameCodec::Kind::Intermediate));
    connection->UseProxyKey(link.key);
    Logf(2, "Connecting to DC {} via MTProxy {}:{}...", dcNumber, link.server, link.port);
    auto tcp = std::shared_ptr<TcpConnection>(co_await TcpHandler(link.server, link.port));
    ThrowIfReset(*connection, tcp.get());
    if (link.tlsDomain.empty()) {
        connection->Attach(tcp, tcp);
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
