#pragma once
// A TCP socket as the library's small stream interface, so the fake-TLS layer can wrap it.

#include "halyard/util/stream.h"

#include <boost/asio/ip/tcp.hpp>

namespace HalyardTestDC {

class SocketStream : public Halyard::IStream {
public:
    explicit SocketStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override;
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t> data) override;
    void Close() override;

    boost::asio::ip::tcp::socket& Socket() { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
};

} // namespace HalyardTestDC
