#include "testdc/socket_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace HalyardTestDC {

boost::asio::awaitable<size_t> SocketStream::ReadSomeAsync(std::span<uint8_t> buffer) {
    boost::system::error_code ec;
    size_t n = co_await socket_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
        co_return 0;
    if (ec)
        throw boost::system::system_error(ec);
    co_return n;
}

boost::asio::awaitable<void> SocketStream::WriteAsync(std::span<const uint8_t> data) {
    co_await boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()),
                                      boost::asio::use_awaitable);
}

void SocketStream::Close() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

} // namespace HalyardTestDC
