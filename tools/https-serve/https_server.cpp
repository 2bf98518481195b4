#include "tools/https-serve/https_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <thread>

namespace HalyardTools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpsServer::Impl {
    HttpsServerOptions options;
    asio::io_context io;
    asio::ssl::context context{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::atomic<int> requests{0};
    uint16_t port = 0;

    asio::awaitable<void> Serve(tcp::socket socket) {
        try {
            beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), context);
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            beast::flat_buffer buffer;
            http::request<http::empty_body> request;
            co_await http::async_read(stream, buffer, request, asio::use_awaitable);
            // Counted before the answer goes out, so a client that has it sees the count.
            ++requests;
            http::response<http::vector_body<uint8_t>> response{static_cast<http::status>(options.status),
                                                                request.version()};
            response.set(http::field::content_type, options.contentType);
            if (!options.location.empty())
                response.set(http::field::location, options.location);
            response.body() = options.body;
            response.keep_alive(false);
            response.prepare_payload();
            if (options.delay.count() > 0) {
                asio::steady_timer wait(io, options.delay);
                co_await wait.async_wait(asio::use_awaitable);
            }
            if (options.stall != HttpsServerOptions::Stall::None) {
                if (options.stall == HttpsServerOptions::Stall::AfterHeader) {
                    http::response_serializer<http::vector_body<uint8_t>> header(response);
                    co_await http::async_write_header(stream, header, asio::use_awaitable);
                }
                // Holds the connection open, silent, until the client gives up or the server stops.
                beast::get_lowest_layer(stream).expires_never();
                beast::flat_buffer rest;
                co_await http::async_read(stream, rest, request, asio::use_awaitable);
                co_return;
            }
            co_await http::async_write(stream, response, asio::use_awaitable);
            beast::error_code ignored;
            co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
        } catch (const std::exception&) {
            // A client that refuses our certificate ends its connection mid-handshake.
        }
    }

    asio::awaitable<void> Accept() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
        }
    }
};

HttpsServer::HttpsServer(HttpsServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

HttpsServer::~HttpsServer() {
    Stop();
}

void HttpsServer::Start() {
    auto& i = *impl_;
    i.context.use_certificate_chain_file(i.options.certificateFile);
    i.context.use_private_key_file(i.options.privateKeyFile, asio::ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address(i.options.address), i.options.port);
    i.acceptor.open(endpoint.protocol());
    i.acceptor.set_option(tcp::acceptor::reuse_address(true));
    i.acceptor.bind(endpoint);
    i.acceptor.listen();
    i.port = i.acceptor.local_endpoint().port();
    asio::co_spawn(i.io, i.Accept(), asio::detached);
    i.thread = std::thread([&i] { i.io.run(); });
}

void HttpsServer::Stop() {
    if (!impl_ || !impl_->thread.joinable())
        return;
    impl_->io.stop();
    impl_->thread.join();
}

uint16_t HttpsServer::Port() const {
    return impl_->port;
}
int HttpsServer::RequestCount() const {
    return impl_->requests.load();
}

} // namespace HalyardTools
