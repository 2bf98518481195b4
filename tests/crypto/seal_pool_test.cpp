#include "halyard/crypto/envelope.h"
#include "halyard/crypto/seal_pool.h"
#include "halyard/util/errors.h"
#include "halyard/util/random.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Halyard;
using namespace Halyard::Encryption;

namespace {

template <typename T> T RunOn(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    io.restart();
    return future.get();
}

TEST(SealPool, WorkerCountComesFromTheCoresOrTheSetting) {
    EXPECT_GE(SealPool::DefaultWorkers(), 1u);
    EXPECT_LE(SealPool::DefaultWorkers(), 4u);
    EXPECT_EQ(SealPool(3).Workers(), 3u);
    SealPool::SetDefaultWorkers(2);
    EXPECT_EQ(SealPool::DefaultWorkers(), 2u);
    EXPECT_EQ(SealPool().Workers(), 2u);
    SealPool::SetDefaultWorkers(0);
    EXPECT_EQ(SealPool(0).Workers(), SealPool::DefaultWorkers());
}

// Each job waits for the one submitted after it, so they finish in reverse order; the results
// still come back in submission order, on the caller's thread.
TEST(SealPool, ResultsArriveInSubmissionOrderOnTheCallersExecutor) {
    constexpr int Jobs = 6;
    SealPool pool(Jobs);
    boost::asio::io_context io;
    OrderedSeals<int> seals(pool, io.get_executor());
    std::array<std::atomic<bool>, Jobs + 1> done{};
    done[Jobs] = true;
    std::atomic<int> finished{0};
    std::array<int, Jobs> finishOrder{};
    std::array<std::thread::id, Jobs> ranOn{};
    for (int i = 0; i < Jobs; ++i)
        seals.Submit([i, &done, &finished, &finishOrder, &ranOn] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done[i + 1] && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            ranOn[i] = std::this_thread::get_id();
            finishOrder[i] = finished++;
            done[i] = true;
            return i * 10;
        });
    EXPECT_EQ(seals.Pending(), size_t(Jobs));
    auto callerThread = std::this_thread::get_id();
    auto results = RunOn(io, [&]() -> boost::asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (int i = 0; i < Jobs; ++i) {
            got.push_back(co_await seals.Next());
            EXPECT_EQ(std::this_thread::get_id(), callerThread);
        }
        co_return got;
    }());
    EXPECT_EQ(results, (std::vector<int>{0, 10, 20, 30, 40, 50}));
    EXPECT_EQ(seals.Pending(), 0u);
    for (int i = 0; i < Jobs; ++i) {
        EXPECT_EQ(finishOrder[i], Jobs - 1 - i) << i;
        EXPECT_NE(ranOn[i], callerThread) << i;
    }
}

TEST(SealPool, JobsRunInParallel) {
    SealPool pool(3);
    boost::asio::io_context io;
    OrderedSeals<int> seals(pool, io.get_executor());
    std::atomic<int> running{0}, most{0};
    for (int i = 0; i < 3; ++i)
        seals.Submit([&] {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Waits (up to a bound) for the other two to be running at the same time.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (most.load() < 3 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            --running;
            return now;
        });
    RunOn(io, [&]() -> boost::asio::awaitable<int> {
        for (int i = 0; i < 3; ++i)
            co_await seals.Next();
        co_return 0;
    }());
    EXPECT_EQ(most.load(), 3);
}

TEST(SealPool, FailureIsRaisedAtItsTurnAndLaterResultsStillCome) {
    SealPool pool(2);
    boost::asio::io_context io;
    OrderedSeals<std::string> seals(pool, io.get_executor());
    seals.Submit([] { return std::string("first"); });
    seals.Submit([]() -> std::string { throw std::runtime_error("seal failed"); });
    seals.Submit([] { return std::string("third"); });
    auto outcome = RunOn(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
            try {
                got.push_back(co_await seals.Next());
            } catch (const std::runtime_error& e) {
                got.push_back(std::string("error: ") + e.what());
            }
        }
        co_return got;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{"first", "error: seal failed", "third"}));
    EXPECT_THROW(RunOn(io, seals.Next()), std::logic_error);
}

TEST(SealPool, ShutdownFinishesQueuedJobsAndRefusesNewOnes) {
    boost::asio::io_context io;
    auto pool = std::make_unique<SealPool>(1);
    std::atomic<int> ran{0};
    {
        OrderedSeals<int> seals(*pool, io.get_executor());
        for (int i = 0; i < 5; ++i)
            seals.Submit([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return ++ran;
            });
        // The owner goes first, with its results still on their way.
    }
    pool->Shutdown();
    EXPECT_EQ(ran.load(), 5);
    OrderedSeals<int> late(*pool, io.get_executor());
    EXPECT_THROW(late.Submit([] { return 1; }), ObjectDisposedError);
    EXPECT_EQ(late.Pending(), 0u);
    pool->Shutdown(); // a second time is harmless
    pool.reset();
    io.run(); // the dropped results are delivered to nobody
}

// The job the pool is for: sealing messages with one hash object per worker. Each packet opens
// to its own plaintext, in order.
TEST(SealPool, SealedPacketsOpenToTheirPlaintexts) {
    std::vector<uint8_t> authKey(256);
    Helpers::RandomBytes(authKey);
    const int64_t authKeyId = 0x0A0B0C0D01020304;
    SealPool pool(3);
    boost::asio::io_context io;
    OrderedSeals<std::vector<uint8_t>> seals(pool, io.get_executor());
    std::vector<std::vector<uint8_t>> plaintexts;
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> p(32 + 64 * 1024 + 16 * i);
        Helpers::RandomBytes(p);
        int32_t length = static_cast<int32_t>(p.size() - 32);
        std::memcpy(p.data() + 28, &length, 4);
        plaintexts.push_back(p);
        seals.Submit([p, &authKey, authKeyId] {
            thread_local Sha256 sha;
            return EncryptMessagePacket(p, authKeyId, authKey, ClientToServer, sha);
        });
    }
    auto packets = RunOn(io, [&]() -> boost::asio::awaitable<std::vector<std::vector<uint8_t>>> {
        std::vector<std::vector<uint8_t>> got;
        while (seals.Pending())
            got.push_back(co_await seals.Next());
        co_return got;
    }());
    ASSERT_EQ(packets.size(), plaintexts.size());
    Sha256 sha;
    for (size_t i = 0; i < packets.size(); ++i) {
        auto opened = DecryptMessagePacket(packets[i], authKey, ClientToServer, sha);
        ASSERT_EQ(opened.bodyLength, plaintexts[i].size() - 32) << i;
        EXPECT_TRUE(std::equal(plaintexts[i].begin() + 32, plaintexts[i].end(), opened.Body().begin())) << i;
    }
}

} // namespace

namespace {

// Small messages take the direct path but keep their turn: a ready result comes after the jobs
// submitted before it, however long they take.
TEST(SealPool, ReadyResultsKeepTheirTurn) {
    SealPool pool(2);
    boost::asio::io_context io;
    OrderedSeals<int> seals(pool, io.get_executor());
    seals.Ready(1);
    seals.Submit([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return 2;
    });
    seals.Ready(3);
    seals.Submit([] { return 4; });
    seals.Ready(5);
    auto got = RunOn(io, [&]() -> boost::asio::awaitable<std::vector<int>> {
        std::vector<int> order;
        while (seals.Pending())
            order.push_back(co_await seals.Next());
        co_return order;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A consumer that waits for work and a producer that waits for room, on one executor.
TEST(SealPool, ChangedWakesConsumerAndProducer) {
    SealPool pool(2);
    boost::asio::io_context io;
    OrderedSeals<int> seals(pool, io.get_executor());
    constexpr int Count = 40;
    constexpr size_t Room = 3;
    size_t mostPending = 0;
    auto produce = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < Count; ++i) {
            while (seals.Pending() >= Room)
                co_await seals.Changed();
            if (i % 3 == 0)
                seals.Ready(i);
            else
                seals.Submit([i] { return i; });
            mostPending = std::max(mostPending, seals.Pending());
        }
    };
    std::vector<int> got;
    auto consume = [&]() -> boost::asio::awaitable<void> {
        while (got.size() < size_t(Count)) {
            while (seals.Pending() == 0)
                co_await seals.Changed();
            got.push_back(co_await seals.Next());
        }
    };
    boost::asio::co_spawn(io, consume(), boost::asio::detached);
    boost::asio::co_spawn(io, produce(), boost::asio::detached);
    io.run();
    std::vector<int> expected(Count);
    for (int i = 0; i < Count; ++i)
        expected[size_t(i)] = i;
    EXPECT_EQ(got, expected);
    EXPECT_LE(mostPending, Room);
}

// A coroutine that owns its queue and waits on it must not keep itself alive: destroying the
// io_context destroys it (a waiter list of its own would hold its frame, and its queue with it).
TEST(SealPool, WaitingOwnerIsDestroyedWithItsIoContext) {
    SealPool pool(1);
    auto watch = std::make_shared<int>(0);
    std::weak_ptr<int> alive = watch;
    {
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [](SealPool& pool, std::shared_ptr<int> held) -> boost::asio::awaitable<void> {
                OrderedSeals<int> seals(pool, co_await boost::asio::this_coro::executor);
                co_await seals.Changed(); // nothing ever comes
                ++*held;
            }(pool, std::move(watch)),
            boost::asio::detached);
        io.run_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(alive.expired());
    }
    EXPECT_TRUE(alive.expired());
}

} // namespace
