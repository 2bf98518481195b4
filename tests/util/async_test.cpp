#include "halyard/util/async.h"
#include "halyard/util/cancellation.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

using namespace Halyard;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncSemaphore, WaitersResumeInFifoOrder) {
    asio::io_context io;
    AsyncSemaphore sem(0);
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                co_await sem.AcquireAsync();
                order.push_back(i);
            },
            asio::detached);
    }
    io.poll();
    EXPECT_EQ(sem.WaiterCount(), 5u);
    sem.Release(2);
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    sem.Release(3);
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(sem.CurrentCount(), 0u);
}

TEST(AsyncSemaphore, CountAvailableWithoutWaiting) {
    asio::io_context io;
    AsyncSemaphore sem(2);
    int acquired = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sem.AcquireAsync();
            ++acquired;
            co_await sem.AcquireAsync();
            ++acquired;
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(acquired, 2);
    EXPECT_FALSE(sem.TryAcquire());
}

TEST(AsyncSemaphore, TimedOutWaiterLeavesQueueAndLaterWaiterGetsPermit) {
    asio::io_context io;
    AsyncSemaphore sem(0);
    std::string first;
    bool secondGot = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await WithTimeout(sem.AcquireAsync(), 20ms);
                first = "acquired";
            } catch (const boost::system::system_error& e) {
                first = e.code() == asio::error::timed_out ? "timed out" : e.what();
            }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await DelayAsync(60ms);
            co_await sem.AcquireAsync();
            secondGot = true;
        },
        asio::detached);
    io.run_for(100ms);
    EXPECT_EQ(first, "timed out");
    EXPECT_EQ(sem.WaiterCount(), 1u);
    sem.Release();
    io.run_for(50ms);
    EXPECT_TRUE(secondGot);
    EXPECT_EQ(sem.CurrentCount(), 0u);
}

TEST(AsyncSemaphore, FailAllWakesWaitersWithError) {
    asio::io_context io;
    AsyncSemaphore sem(0);
    std::string result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await sem.AcquireAsync();
                result = "acquired";
            } catch (const std::runtime_error& e) {
                result = e.what();
            }
        },
        asio::detached);
    io.poll();
    sem.FailAll(std::make_exception_ptr(std::runtime_error("reset")));
    io.poll();
    EXPECT_EQ(result, "reset");
}

TEST(Completion, CompletingDoesNotResumeWaiterInline) {
    asio::io_context io;
    Completion<int> done;
    int seen = 0;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { seen = co_await done.Wait(); }, asio::detached);
    io.poll();
    EXPECT_TRUE(done.TrySetResult(42));
    // The waiter has not run inside TrySetResult.
    EXPECT_EQ(seen, 0);
    EXPECT_FALSE(done.TrySetResult(7));
    io.poll();
    EXPECT_EQ(seen, 42);
}

TEST(Completion, FailureReachesEveryWaiterAndLateWaiters) {
    asio::io_context io;
    Completion<void> done;
    int failures = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        try {
            co_await done.Wait();
        } catch (const std::logic_error&) {
            ++failures;
        }
    };
    asio::co_spawn(io, waiter(), asio::detached);
    asio::co_spawn(io, waiter(), asio::detached);
    io.poll();
    done.TrySetException(std::make_exception_ptr(std::logic_error("x")));
    EXPECT_EQ(failures, 0);
    io.poll();
    EXPECT_EQ(failures, 2);
    // Every coroutine has finished, so the context has stopped: restart it for the late waiter.
    io.restart();
    asio::co_spawn(io, waiter(), asio::detached);
    io.poll();
    EXPECT_EQ(failures, 3);
}

// The failure can be read without waiting: none while pending or after a result, the one it got
// after a failure, and a later completion attempt does not replace it.
TEST(Completion, FailureIsReadableWithoutWaiting) {
    Completion<void> succeeded, failed;
    EXPECT_FALSE(failed.Failure());
    succeeded.TrySetResult();
    EXPECT_FALSE(succeeded.Failure());
    auto error = std::make_exception_ptr(std::logic_error("x"));
    failed.TrySetException(error);
    failed.TrySetResult();
    EXPECT_EQ(failed.Failure(), error);
    EXPECT_FALSE(succeeded.TrySetException(error));
    EXPECT_FALSE(succeeded.Failure());
}

TEST(Completion, WaiterCancelledByTimeout) {
    asio::io_context io;
    Completion<int> never;
    bool timedOut = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await WithTimeout(never.Wait(), 10ms);
            } catch (const boost::system::system_error& e) {
                timedOut = e.code() == asio::error::timed_out;
            }
        },
        asio::detached);
    io.run_for(100ms);
    EXPECT_TRUE(timedOut);
    // Completing afterwards must not touch the cancelled waiter.
    EXPECT_TRUE(never.TrySetResult(1));
    io.poll();
}

TEST(Cancellation, CallbacksRunOnceAndLateRegistrationRunsAtOnce) {
    CancellationSource source;
    auto token = source.Token();
    int calls = 0;
    token.OnCancel([&] { ++calls; });
    EXPECT_FALSE(token.IsCancelled());
    EXPECT_NO_THROW(token.ThrowIfCancelled());
    source.Cancel();
    source.Cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(token.IsCancelled());
    EXPECT_THROW(token.ThrowIfCancelled(), boost::system::system_error);
    token.OnCancel([&] { ++calls; });
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(CancellationToken().IsCancelled());
}

TEST(Cancellation, RegistrationRunsOnlyWhileHeld) {
    CancellationSource source;
    auto token = source.Token();
    int kept = 0, dropped = 0, moved = 0;
    auto keep = token.Register([&] { ++kept; });
    {
        auto gone = token.Register([&] { ++dropped; });
    }
    CancellationRegistration target;
    {
        auto first = token.Register([&] { ++moved; });
        target = std::move(first); // the registration follows the move
    }
    auto early = token.Register([&] { ++dropped; });
    early.Unregister();
    source.Cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(moved, 1);
    // After the cancellation a registration runs at once, and releasing it later is harmless.
    int late = 0;
    {
        auto after = token.Register([&] { ++late; });
    }
    EXPECT_EQ(late, 1);
    // A registration may outlive its source.
    CancellationRegistration survivor;
    {
        CancellationSource shortLived;
        survivor = shortLived.Token().Register([] {});
    }
    survivor.Unregister();
}

// A waiter that resumes must leave the shared state's count as it found it (g++ 12 once destroyed
// a co_await temporary's captures twice here, freeing the state under its owner).
TEST(CompletionLifetime, WaitingKeepsTheStateCountBalanced) {
    boost::asio::io_context io;
    auto completion = std::make_shared<Halyard::Completion<int>>();
    int got = 0;
    boost::asio::co_spawn(
        io,
        [](std::shared_ptr<Halyard::Completion<int>> c, int& out) -> boost::asio::awaitable<void> {
            out = co_await c->Wait();
        }(completion, got),
        boost::asio::detached);
    io.poll();
    completion->TrySetResult(5);
    io.poll();
    EXPECT_EQ(got, 5);
    auto copy = *completion; // shares the state; still alive and completed
    EXPECT_TRUE(copy.IsCompleted());
}

TEST(WithTimeout, FailureOfTheOperationPassesThroughAtOnce) {
    asio::io_context io;
    std::string seen;
    auto failing = []() -> asio::awaitable<int> {
        co_await DelayAsync(5ms);
        throw std::invalid_argument("bad input");
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await WithTimeout(failing(), std::chrono::hours(1));
                seen = "returned";
            } catch (const std::invalid_argument& e) {
                seen = e.what();
            }
        },
        asio::detached);
    // Far less than the hour: the failure must not wait for the timer.
    io.run_for(2s);
    EXPECT_EQ(seen, "bad input");
}

TEST(WithTimeout, ValueOfAFastOperation) {
    asio::io_context io;
    int seen = 0;
    auto quick = []() -> asio::awaitable<int> { co_return 7; };
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { seen = co_await WithTimeout(quick(), 1s); }, asio::detached);
    io.run_for(500ms);
    EXPECT_EQ(seen, 7);
}
