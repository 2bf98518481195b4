// The owner of a client's background coroutines: cancelling ends every task's waits, the wait for
// them ends when the last has ended, and a task may end its siblings without waiting for itself.

#include "halyard/client/task_group.h"
#include "halyard/util/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

using namespace Halyard;
using namespace std::chrono_literals;

namespace {

// Waits a long time; records how it ended.
boost::asio::awaitable<void> Sleeper(int& ended, bool& aborted) {
    try {
        co_await DelayAsync(60s);
    } catch (const boost::system::system_error& e) {
        aborted = e.code() == boost::asio::error::operation_aborted;
    }
    ++ended;
}

} // namespace

TEST(TaskGroup, CancelAndWaitEndsEveryTask) {
    boost::asio::io_context io;
    TaskGroup group(io.get_executor());
    int ended = 0;
    bool aborted[3] = {};
    for (bool& a : aborted)
        group.Spawn(Sleeper(ended, a));
    io.run_for(50ms);
    EXPECT_EQ(group.Running(), 3u);
    auto done = boost::asio::co_spawn(io, group.CancelAndWaitAsync(), boost::asio::use_future);
    auto started = std::chrono::steady_clock::now();
    io.run_for(5s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    done.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(ended, 3);
    for (bool a : aborted)
        EXPECT_TRUE(a);
    EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, ATaskEndsItsSiblingsWithoutWaitingForItself) {
    boost::asio::io_context io;
    TaskGroup group(io.get_executor());
    int ended = 0;
    bool aborted = false;
    group.Spawn(Sleeper(ended, aborted));
    bool finished = false;
    group.Spawn([](TaskGroup& group, bool& finished) -> boost::asio::awaitable<void> {
        co_await DelayAsync(10ms);
        co_await group.CancelAndWaitAsync();
        finished = true;
    }(group, finished));
    io.run_for(5s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, WaitWithNothingRunningEndsAtOnce) {
    boost::asio::io_context io;
    TaskGroup group(io.get_executor());
    auto done = boost::asio::co_spawn(io, group.CancelAndWaitAsync(), boost::asio::use_future);
    io.run_for(1s);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
}
