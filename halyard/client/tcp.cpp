// The default TCP connection: one dual-stack socket behind the library's stream interface.

#include "halyard/client/client.h"
#include "halyard/client/wire_format.h"
#include "halyard/util/socket_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace Halyard {

using boost::asio::awaitable;
using boost::asio::ip::tcp;

namespace {

class TcpSocketConnection : public TcpConnection {
public:
    TcpSocketConnection(tcp::socket socket, std::string peer)
        : socket_(std::move(socket)), peer_(std::move(peer)) {}

    bool Connected() const override {
        if (!socket_.is_open())
            return false;
        boost::system::error_code ec;
        socket_.remote_endpoint(ec);
        return !ec;
    }
    void Cancel() override {
        boost::system::error_code ec;
        socket_.cancel(ec);
    }
    awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        if (buffer.empty())
            co_return 0;
        auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::eof)
            co_return 0;
        if (ec)
            throw SocketError(ec, "The connection to " + peer_);
        co_return n;
    }
    awaitable<void> WriteAsync(std::span<const uint8_t> data) override {
        auto [ec, n] =
            co_await boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec)
            throw SocketError(ec, "The connection to " + peer_);
    }
    void Close() override {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    mutable tcp::socket socket_;
    std::string peer_;
};

} // namespace

awaitable<std::unique_ptr<TcpConnection>> DefaultTcpHandler(std::string host, int port) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    std::vector<tcp::endpoint> targets;
    if (!ec)
        targets.emplace_back(address, static_cast<uint16_t>(port));
    else {
        tcp::resolver resolver(executor);
        auto [resolveError, results] = co_await resolver.async_resolve(
            host, std::to_string(port), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (resolveError)
            throw SocketError(resolveError, "Could not find " + host);
        for (const auto& entry : results)
            targets.push_back(entry.endpoint());
    }
    const std::string peer = Wire::EndpointText(host, port);
    std::exception_ptr lastError;
    for (auto target : targets) {
        // One IPv6 socket that also reaches IPv4 destinations (as mapped addresses); hosts
        // without IPv6 get a plain IPv4 socket.
        tcp::socket socket(executor);
        boost::system::error_code openError;
        socket.open(tcp::v6(), openError);
        if (!openError) {
            socket.set_option(boost::asio::ip::v6_only(false), openError);
            if (target.address().is_v4())
                target = tcp::endpoint(
                    boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, target.address().to_v4()),
                    target.port());
        } else {
            socket = tcp::socket(executor);
            socket.open(target.protocol());
        }
        auto [connectError] =
            co_await socket.async_connect(target, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!connectError) {
            socket.set_option(tcp::no_delay(true), openError);
            co_return std::make_unique<TcpSocketConnection>(std::move(socket), peer);
        }
        lastError = std::make_exception_ptr(SocketError(connectError, "Could not connect to " + peer));
    }
    if (lastError)
        std::rethrow_exception(lastError);
    throw SocketError(boost::asio::error::host_not_found, "Could not find " + host);
}

} // namespace Halyard
