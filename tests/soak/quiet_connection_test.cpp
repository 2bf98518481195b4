// The soak's quiet peer over a real loopback socket: frames before the limit pass both ways, after
// it nothing reaches the peer and nothing is delivered, and only Cancel or Close end a read.

#include "halyard/util/async.h"
#include "tests/soak/quiet_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

using namespace HalyardSoak;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket peer{io};
    std::unique_ptr<QuietConnection> client;
    int writes = 0;

    void Open(int framesBefore) {
        Run([&]() -> asio::awaitable<void> {
            auto inner = co_await Halyard::DefaultTcpHandler("127.0.0.1", acceptor.local_endpoint().port());
            peer = co_await acceptor.async_accept(asio::use_awaitable);
            client = std::make_unique<QuietConnection>(std::move(inner), framesBefore, [this] { ++writes; });
        }());
    }
    template <typename T> T Run(asio::awaitable<T> op) {
        auto future = asio::co_spawn(io, std::move(op), asio::use_future);
        io.restart();
        while (future.wait_for(0s) != std::future_status::ready)
            io.run_one_for(10ms);
        return future.get();
    }
    // How many bytes the peer can read within a short wait.
    size_t PeerReceives() {
        io.restart();
        io.run_for(50ms);
        boost::system::error_code ec;
        return peer.available(ec);
    }
};

const uint8_t Frame[4] = {1, 2, 3, 4};

} // namespace

TEST(QuietConnection, FramesPassUntilTheLimitThenNothingDoes) {
    Loopback l;
    l.Open(1);
    l.Run(l.client->WriteAsync(Frame));
    EXPECT_EQ(l.PeerReceives(), 4u);
    uint8_t answer[4] = {9, 9, 9, 9};
    asio::write(l.peer, asio::buffer(answer));
    uint8_t skip[4];
    asio::read(l.peer, asio::buffer(skip));
    // The answer to the last frame before the limit is already held back.
    std::array<uint8_t, 16> buffer{};
    bool ended = false;
    // The closure holds the captures the coroutine reads, so it must outlive the coroutine.
    auto reader = [&]() -> asio::awaitable<void> {
        try {
            co_await l.client->ReadSomeAsync(buffer);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
            ended = true;
        }
    };
    asio::co_spawn(l.io, reader(), asio::detached);
    l.io.restart();
    l.io.run_for(100ms);
    EXPECT_FALSE(ended);
    l.Run(l.client->WriteAsync(Frame));
    EXPECT_EQ(l.PeerReceives(), 0u);
    EXPECT_EQ(l.writes, 2);
    l.client->Cancel();
    l.io.restart();
    l.io.run_for(50ms);
    EXPECT_TRUE(ended);
}

TEST(QuietConnection, APeerThatNeverAnswersEndsAReadOnClose) {
    Loopback l;
    l.Open(0);
    l.Run(l.client->WriteAsync(Frame));
    EXPECT_EQ(l.PeerReceives(), 0u);
    std::array<uint8_t, 16> buffer{};
    auto read = asio::co_spawn(l.io, l.client->ReadSomeAsync(buffer), asio::use_future);
    l.io.restart();
    l.io.run_for(50ms);
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
    l.client->Close();
    l.io.restart();
    l.io.run_for(50ms);
    ASSERT_EQ(read.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(read.get(), boost::system::system_error);
    EXPECT_FALSE(l.client->Connected());
}
