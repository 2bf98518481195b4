#pragma once
// The owner of a client's background coroutines: each one is started through the group, which can
// cancel them all and wait until the last has ended, so that none outlives the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Halyard {

class TaskGroup {
public:
    explicit TaskGroup(boost::asio::any_io_executor executor);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts the task on the executor. Its failure is its own business: it is dropped.
    void Spawn(boost::asio::awaitable<void> task);
    // Requests terminal cancellation of every task but the one this runs in, then completes once
    // they have ended (a task may end its siblings, never itself).
    boost::asio::awaitable<void> CancelAndWaitAsync();
    // The same request without the wait, for an owner going away.
    void CancelAll();
    size_t Running() const;

private:
    struct State;
    static boost::asio::awaitable<void> RunTask(std::shared_ptr<State> state, uint64_t id,
                                                boost::asio::awaitable<void> task);
    std::shared_ptr<State> state_;
};

} // namespace Halyard
