#include "halyard/client/task_group.h"

#include "halyard/util/async.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <optional>

namespace Halyard {

struct TaskGroup::State {
    struct Task {
        boost::asio::cancellation_signal signal;
        // The slot the task's own waits are cancelled through: it tells a caller inside the task.
        boost::asio::cancellation_slot inner;
    };
    boost::asio::any_io_executor executor;
    uint64_t nextId = 0;
    // Node-based: a signal must not move while its task runs.
    std::map<uint64_t, std::unique_ptr<Task>> tasks;
    // Completed whenever a task ends.
    std::optional<Completion<void>> ended;

    bool IsCaller(const Task& task, const boost::asio::cancellation_slot& caller) const {
        return caller.is_connected() && task.inner == caller;
    }
};

boost::asio::awaitable<void> TaskGroup::RunTask(std::shared_ptr<State> state, uint64_t id,
                                                boost::asio::awaitable<void> task) {
    auto it = state->tasks.find(id);
    if (it != state->tasks.end())
        it->second->inner = (co_await boost::asio::this_coro::cancellation_state).slot();
    co_await std::move(task);
}

TaskGroup::TaskGroup(boost::asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
}

TaskGroup::~TaskGroup() {
    CancelAll();
}

void TaskGroup::Spawn(boost::asio::awaitable<void> task) {
    uint64_t id = state_->nextId++;
    auto& entry = state_->tasks[id];
    entry = std::make_unique<State::Task>();
    auto state = state_;
    boost::asio::co_spawn(
        state_->executor, RunTask(state_, id, std::move(task)),
        boost::asio::bind_cancellation_slot(entry->signal.slot(), [state, id](std::exception_ptr) {
            // Removed after this handler returns: until then the signal's slot
            // still holds the task's cancellation state.
            boost::asio::post(state->executor, [state, id] {
                state->tasks.erase(id);
                if (state->ended) {
                    state->ended->TrySetResult();
                    state->ended.reset();
                }
            });
        }));
}

void TaskGroup::CancelAll() {
    // Cancelled waits resume through post, never inside emit, so the table stays as it is here.
    for (auto& [id, task] : state_->tasks)
        task->signal.emit(boost::asio::cancellation_type::terminal);
}

boost::asio::awaitable<void> TaskGroup::CancelAndWaitAsync() {
    auto caller = (co_await boost::asio::this_coro::cancellation_state).slot();
    auto state = state_;
    for (auto& [id, task] : state->tasks)
        if (!state->IsCaller(*task, caller))
            task->signal.emit(boost::asio::cancellation_type::terminal);
    for (;;) {
        bool others = false;
        for (const auto& [id, task] : state->tasks)
            others = others || !state->IsCaller(*task, caller);
        if (!others)
            co_return;
        if (!state->ended)
            state->ended.emplace();
        Completion<void> ended = *state->ended;
        co_await ended.Wait();
    }
}

size_t TaskGroup::Running() const {
    return state_->tasks.size();
}

} // namespace Halyard
