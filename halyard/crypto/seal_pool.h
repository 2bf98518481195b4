#pragma once
// A small pool of worker threads for the work of large messages (msg_key and AES-IGE of an upload
// part, reading the next part from its file), so that a connection can seal the next part while it
// writes the previous one. Only the jobs run on the workers: their results come back on the
// caller's executor, and every piece of connection state stays there.

#include "halyard/util/async.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace Halyard::Encryption {

class SealPool {
public:
    // The worker count a pool gets when none is named: a quarter of the cores, at least 1 and at
    // most 4 (the other side of a connection is busy with the same bytes). A process-wide setting.
    static std::size_t DefaultWorkers();
    static void SetDefaultWorkers(std::size_t workers);

    // 0 workers means DefaultWorkers(); a pool always has at least one.
    explicit SealPool(std::size_t workers = 0);
    ~SealPool();
    SealPool(const SealPool&) = delete;
    SealPool& operator=(const SealPool&) = delete;

    std::size_t Workers() const { return threads_.size(); }

    // Runs `job` on a worker. Fails with ObjectDisposedError once the pool is shut down.
    void Post(std::function<void()> job);

    // Takes no more jobs, lets the queued and running ones finish and joins the workers; also done
    // by the destructor. Must not be called from a job.
    void Shutdown();

private:
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

namespace detail {

// Runs a pool job on its worker and keeps its result, or its exception, for the hand-over to the
// caller's executor.
template <typename Value, typename Job>
void RunJob(Job& job, std::optional<Value>& value, std::exception_ptr& error) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
            job();
            value.emplace();
        } else {
            value.emplace(job());
        }
    } catch (...) {
        error = std::current_exception();
    }
}

} // namespace detail

// Runs `job` on a worker and resumes the caller with its result (or its exception) through
// `executor`, where completions belong. Fails with ObjectDisposedError once the pool is shut down.
// The job must hold whatever it touches, as the caller may be gone when it runs; it is destroyed
// on the worker before its result is handed back, so what it holds is let go of first.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&>>
RunOnPoolAsync(SealPool& pool, boost::asio::any_io_executor executor, Job job) {
    using T = std::invoke_result_t<Job&>;
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    Completion<T> done;
    pool.Post([executor = std::move(executor), job = std::move(job), done]() mutable {
        std::optional<Value> value;
        std::exception_ptr error;
        {
            auto run = std::move(job);
            detail::RunJob(run, value, error);
        }
        boost::asio::post(executor, [done, value = std::move(value), error]() mutable {
            if (error)
                done.TrySetException(error);
            else
                done.TrySetResult(std::move(*value));
        });
    });
    co_return co_await done.Wait();
}

// The results of pool jobs as one owner sees them: handed back on `executor`, oldest first.
// Submit, Ready, Next and Changed are called on that executor only. Results of jobs still running
// when this object goes are dropped there; the executor itself must outlive them (shut the pool
// down before its owner's io_context goes). Waiters park on a timer of that executor, so a
// coroutine that owns this object and waits on it is still destroyed with its io_context.
template <typename T> class OrderedSeals {
public:
    OrderedSeals(SealPool& pool, boost::asio::any_io_executor executor)
        : pool_(pool), executor_(std::move(executor)), state_(std::make_shared<State>(executor_)) {}
    OrderedSeals(const OrderedSeals&) = delete;
    OrderedSeals& operator=(const OrderedSeals&) = delete;

    // Queues `job` (returning T) on the pool. Fails with ObjectDisposedError once the pool is
    // shut down, leaving the earlier submissions as they were.
    template <typename Job> void Submit(Job job) {
        auto slot = std::make_shared<Slot>();
        state_->slots.push_back(slot);
        try {
            pool_.Post([job = std::move(job), slot, state = state_, executor = executor_]() mutable {
                std::optional<T> value;
                std::exception_ptr error;
                detail::RunJob(job, value, error);
                boost::asio::post(executor, [slot = std::move(slot), state = std::move(state),
                                             value = std::move(value), error]() mutable {
                    slot->value = std::move(value);
                    slot->error = error;
                    slot->done = true;
                    state->Wake();
                });
            });
        } catch (...) {
            state_->slots.pop_back();
            throw;
        }
        state_->Wake();
    }

    // Queues a result that needs no job (a small message on the direct path): it still waits for
    // the turns of those submitted before it.
    void Ready(T value) {
        auto slot = std::make_shared<Slot>();
        slot->value.emplace(std::move(value));
        slot->done = true;
        state_->slots.push_back(std::move(slot));
        state_->Wake();
    }

    // Submitted jobs whose results have not been taken yet.
    std::size_t Pending() const { return state_->slots.size(); }

    // The result of the oldest submission not yet taken, once its job is done; its exception if it
    // failed. Fails with std::logic_error when nothing is pending.
    boost::asio::awaitable<T> Next() {
        auto state = state_;
        if (state->slots.empty())
            throw std::logic_error("no sealing job is pending");
        auto slot = state->slots.front();
        while (!slot->done)
            co_await state->Wait();
        state->slots.pop_front();
        state->Wake();
        if (slot->error)
            std::rethrow_exception(slot->error);
        co_return std::move(*slot->value);
    }

    // Resumes at the next change: a submission, a finished job or a result taken. For owners that
    // wait for work to arrive or for room to submit more; cancelled by the caller's slot.
    boost::asio::awaitable<void> Changed() {
        auto state = state_;
        co_await state->Wait();
        boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
    }

private:
    struct Slot {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };
    struct State {
        explicit State(const boost::asio::any_io_executor& executor) : signal(executor) {
            signal.expires_at(boost::asio::steady_timer::time_point::max());
        }
        // Every waiter resumes (cancelling the wait is the wake-up).
        void Wake() { signal.cancel(); }
        boost::asio::awaitable<void> Wait() {
            boost::system::error_code ignored;
            co_await signal.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        }

        std::deque<std::shared_ptr<Slot>> slots;
        boost::asio::steady_timer signal;
    };

    SealPool& pool_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

} // namespace Halyard::Encryption
