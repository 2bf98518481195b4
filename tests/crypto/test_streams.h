#pragma once
// In-memory streams for the transport tests: a scripted peer and a connected socket pair.

#include "halyard/util/stream.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <functional>
#include <vector>

namespace HalyardTest {

// Records what is written; every write lets `respond` queue bytes for later reads. Reads hand out
// at most `chunk` bytes at a time and 0 once the queue is empty.
class ScriptedStream : public Halyard::IStream {
public:
    std::vector<uint8_t> written;
    std::vector<size_t> writeSizes;
    std::deque<uint8_t> readable;
    std::function<void(ScriptedStream&, std::span<const uint8_t>)> respond;
    size_t chunk = SIZE_MAX;

    void Queue(std::span<const uint8_t> bytes) {
        readable.insert(readable.end(), bytes.begin(), bytes.end());
    }

    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        size_t n = std::min({buffer.size(), readable.size(), chunk});
        for (size_t i = 0; i < n; ++i) {
            buffer[i] = readable.front();
            readable.pop_front();
        }
        co_return n;
    }
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t> data) override {
        written.insert(written.end(), data.begin(), data.end());
        writeSizes.push_back(data.size());
        if (respond)
            respond(*this, data);
        co_return;
    }
};

// One end of a connected local socket pair.
class SocketStream : public Halyard::IStream {
public:
    explicit SocketStream(boost::asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        boost::system::error_code ec;
        size_t n =
            co_await socket_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec == boost::asio::error::eof)
            co_return 0;
        if (ec)
            throw boost::system::system_error(ec);
        co_return n;
    }
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t> data) override {
        co_await boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()),
                                          boost::asio::use_awaitable);
    }
    void Close() override { socket_.close(); }

private:
    boost::asio::local::stream_protocol::socket socket_;
};

} // namespace HalyardTest
