// The connection without a data centre: the framing codecs, the writer's wire order and its
// failures, the reader's frames and its refusals, over an in-memory socket.

#include "halyard/client/connection.h"
#include "halyard/client/framing.h"
#include "halyard/client/wire_format.h"
#include "halyard/crypto/obfuscation.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <set>

using namespace Halyard;
using namespace std::chrono_literals;

namespace {

// A socket in memory: reads come from `incoming`, writes are recorded (each after a turn of the
// executor, so that writes can overlap); a write fails with broken_pipe once `failWrites` is set.
class MemorySocket : public TcpConnection {
public:
    std::vector<uint8_t> incoming;
    size_t readPosition = 0;
    std::vector<std::vector<uint8_t>> written;
    bool failWrites = false;
    bool closed = false;

    bool Connected() const override { return !closed; }
    void Cancel() override {}
    void Close() override { closed = true; }
    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        size_t n = std::min(buffer.size(), incoming.size() - readPosition);
        std::memcpy(buffer.data(), incoming.data() + readPosition, n);
        readPosition += n;
        co_return n;
    }
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t> data) override {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        if (closed)
            throw boost::system::system_error(boost::asio::error::bad_descriptor);
        if (failWrites)
            throw boost::system::system_error(boost::asio::error::broken_pipe);
        written.emplace_back(data.begin(), data.end());
    }
};

struct ConnectionFixture : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<MemorySocket> socket = std::make_shared<MemorySocket>();
    std::shared_ptr<Connection> connection = std::make_shared<Connection>();
    Encryption::AcceptedObfuscation server;

    void SetUp() override {
        socket = std::make_shared<MemorySocket>();
        connection = std::make_shared<Connection>();
        connection->Attach(socket, socket);
        Run(connection->StartAsync(2));
        ASSERT_EQ(socket->written.size(), 1u);
        server = Encryption::AcceptObfuscation(socket->written[0], std::nullopt);
        socket->written.clear();
    }

    template <typename T> T Run(boost::asio::awaitable<T> op) {
        auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        io.restart();
        io.run_for(5s);
        EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
        return future.get();
    }

    void Spin(std::chrono::milliseconds duration) {
        io.restart();
        io.run_for(duration);
    }

    // What the server reads from a written frame.
    std::vector<uint8_t> ServerReads(std::vector<uint8_t> bytes) {
        server.recvCtr->EncryptDecrypt(bytes);
        return bytes;
    }

    // A stream frame the server sends: its length, then the packet, enciphered.
    void ServerSends(std::vector<uint8_t> packet, int32_t length = -1) {
        if (length < 0)
            length = static_cast<int32_t>(packet.size());
        std::vector<uint8_t> frame(4);
        std::memcpy(frame.data(), &length, 4);
        frame.insert(frame.end(), packet.begin(), packet.end());
        server.sendCtr->EncryptDecrypt(frame);
        socket->incoming.insert(socket->incoming.end(), frame.begin(), frame.end());
    }
};

boost::asio::awaitable<void> Write(std::shared_ptr<Connection> connection, Connection::WriteSlot slot,
                                   std::vector<uint8_t>& frame, std::exception_ptr& failure) {
    try {
        co_await connection->WriteFrameAsync(std::move(slot), frame);
    } catch (...) {
        failure = std::current_exception();
    }
}

int ErrorCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code().value();
    } catch (...) {
    }
    return -1;
}

} // namespace

TEST(FrameCodec, ReservesRoomAndCompletesFrames) {
    struct Case {
        FrameCodec::Kind kind;
        bool encrypted;
        size_t headroom;
        size_t maxTail;
    } cases[] = {
        {FrameCodec::Kind::Intermediate, true, 4, 0},
        {FrameCodec::Kind::Intermediate, false, 4, 0},
        {FrameCodec::Kind::PaddedIntermediate, true, 4, 15},
        {FrameCodec::Kind::PaddedIntermediate, false, 4, 256},
        {FrameCodec::Kind::Http, true, 0, 0},
    };
    const std::vector<uint8_t> packet = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind) * 2 + c.encrypted);
        FrameCodec codec(c.kind);
        EXPECT_EQ(codec.Headroom(), c.headroom);
        EXPECT_EQ(codec.MaxTailroom(c.encrypted), c.maxTail);
        std::set<size_t> tails;
        for (int i = 0; i < 200; ++i) {
            TL::Writer frame = codec.NewFrame(packet.size());
            ASSERT_EQ(frame.Position(), c.headroom);
            frame.WriteRaw(packet);
            codec.Finish(frame, c.encrypted);
            auto bytes = frame.Data();
            ASSERT_GE(bytes.size(), c.headroom + packet.size());
            size_t tail = bytes.size() - c.headroom - packet.size();
            EXPECT_LE(tail, c.maxTail);
            tails.insert(tail);
            EXPECT_TRUE(std::equal(packet.begin(), packet.end(), bytes.begin() + c.headroom));
            if (c.headroom == 4) {
                EXPECT_EQ(FrameCodec::PacketLength(bytes.data()), bytes.size() - 4);
            }
        }
        // The padding varies, as a fixed one would mark the traffic.
        EXPECT_EQ(tails.size() > 1, c.maxTail > 0);
    }
    EXPECT_EQ(FrameCodec(FrameCodec::Kind::Intermediate).ProtocolTag(), Encryption::IntermediateProtocol);
    EXPECT_EQ(FrameCodec(FrameCodec::Kind::PaddedIntermediate).ProtocolTag(),
              Encryption::PaddedIntermediateProtocol);
    EXPECT_EQ(FrameCodec(FrameCodec::Kind::PaddedIntermediate).AllowedUnencryptedTail(), 256u);
    EXPECT_EQ(FrameCodec(FrameCodec::Kind::Intermediate).AllowedUnencryptedTail(), 0u);
}

TEST(FrameCodec, RefusesLengthsNoPacketHas) {
    for (int32_t length : {0, -1, -404, Wire::MaxFrameLength + 1, INT32_MAX}) {
        uint8_t prefix[4];
        std::memcpy(prefix, &length, 4);
        try {
            FrameCodec::PacketLength(prefix);
            ADD_FAILURE() << length;
        } catch (const HalyardException& e) {
            EXPECT_STREQ(e.what(), "Could not read frame data : Invalid payload length");
        }
    }
    int32_t largest = Wire::MaxFrameLength;
    uint8_t prefix[4];
    std::memcpy(prefix, &largest, 4);
    EXPECT_EQ(FrameCodec::PacketLength(prefix), size_t(Wire::MaxFrameLength));
}

TEST_F(ConnectionFixture, FramesGoOutInTheOrderTheirPlacesWereTaken) {
    std::vector<std::vector<uint8_t>> frames = {{1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}, {3, 3}, {4, 4, 4}};
    std::vector<Connection::WriteSlot> slots;
    for (size_t i = 0; i < frames.size(); ++i)
        slots.push_back(connection->ReserveWrite());
    auto plain = frames;
    std::exception_ptr failures[4];
    // Sealed in another order than their places: the last first, the second place dropped.
    for (size_t i : {3, 2, 0})
        boost::asio::co_spawn(io, Write(connection, std::move(slots[i]), frames[i], failures[i]),
                              boost::asio::detached);
    Spin(100ms);
    // Nothing passes the place still held.
    EXPECT_EQ(socket->written.size(), 1u);
    slots[1] = Connection::WriteSlot();
    Spin(100ms);
    ASSERT_EQ(socket->written.size(), 3u);
    // Enciphered in wire order too: the server's one key stream reads each in turn.
    EXPECT_EQ(ServerReads(socket->written[0]), plain[0]);
    EXPECT_EQ(ServerReads(socket->written[1]), plain[2]);
    EXPECT_EQ(ServerReads(socket->written[2]), plain[3]);
    for (auto& failure : failures)
        EXPECT_FALSE(failure);
}

TEST_F(ConnectionFixture, AFailedWriteFailsTheLaterOnesAtOnce) {
    std::vector<uint8_t> first = {1, 2, 3}, second = {4, 5, 6};
    socket->failWrites = true;
    std::exception_ptr failures[2];
    boost::asio::co_spawn(io, Write(connection, connection->ReserveWrite(), first, failures[0]),
                          boost::asio::detached);
    boost::asio::co_spawn(io, Write(connection, connection->ReserveWrite(), second, failures[1]),
                          boost::asio::detached);
    Spin(100ms);
    EXPECT_TRUE(socket->closed);
    EXPECT_EQ(ErrorCode(failures[0]), boost::asio::error::broken_pipe);
    // The same failure, not the closed socket's: the second never reached it.
    EXPECT_EQ(ErrorCode(failures[1]), boost::asio::error::broken_pipe);
    EXPECT_TRUE(socket->written.empty());
    EXPECT_FALSE(connection->IsCancelled());
}

TEST_F(ConnectionFixture, CancelEndsTheWaitsOnIt) {
    std::vector<uint8_t> frame = {7, 7};
    auto held = connection->ReserveWrite();
    std::exception_ptr writeFailure, lockFailure;
    boost::asio::co_spawn(io, Write(connection, connection->ReserveWrite(), frame, writeFailure),
                          boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [](std::shared_ptr<Connection> c, std::exception_ptr& failure) -> boost::asio::awaitable<void> {
            try {
                co_await c->SendLock().AcquireAsync();
            } catch (...) {
                failure = std::current_exception();
            }
        }(connection, lockFailure),
        boost::asio::detached);
    Spin(50ms);
    EXPECT_FALSE(writeFailure);
    connection->Cancel();
    Spin(50ms);
    EXPECT_EQ(ErrorCode(writeFailure), boost::asio::error::operation_aborted);
    EXPECT_EQ(ErrorCode(lockFailure), boost::asio::error::operation_aborted);
    EXPECT_TRUE(socket->closed);
    EXPECT_TRUE(connection->Disconnected());
}

TEST_F(ConnectionFixture, ReaderDeliversFramesAndRefusesBrokenOnes) {
    ServerSends({1, 2, 3, 4});
    ServerSends(std::vector<uint8_t>(5000, 9));
    EXPECT_EQ(Run(connection->ReadFrameAsync()).size(), 4u);
    auto large = Run(connection->ReadFrameAsync());
    EXPECT_EQ(std::vector<uint8_t>(large.begin(), large.end()), std::vector<uint8_t>(5000, 9));
    // The peer ends the connection between frames: told apart by its type.
    EXPECT_THROW(Run(connection->ReadFrameAsync()), Internal::ConnectionClosedError);

    struct Case {
        std::vector<uint8_t> packet;
        int32_t length;
        const char* text;
    } cases[] = {
        {{1, 2, 3, 4}, 0, "Could not read frame data : Invalid payload length"},
        {{1, 2, 3, 4}, Wire::MaxFrameLength + 1, "Could not read frame data : Invalid payload length"},
        {{1, 2, 3, 4}, 8, "Could not read frame data : Connection shut down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        SetUp();
        ServerSends(c.packet, c.length);
        try {
            Run(connection->ReadFrameAsync());
            ADD_FAILURE() << "read";
        } catch (const Internal::ConnectionClosedError&) {
            ADD_FAILURE() << "a broken frame is not a disconnection";
        } catch (const HalyardException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(ConnectionState, ASuccessorReportsTheClosedSocketUntilItConnects) {
    Connection successor(true);
    EXPECT_TRUE(successor.Disconnected());
    successor.BeginConnect();
    EXPECT_FALSE(successor.Disconnected());
    EXPECT_FALSE(Connection().Disconnected());
}
