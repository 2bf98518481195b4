#include "halyard/crypto/seal_pool.h"

#include "halyard/util/errors.h"

#include <algorithm>
#include <atomic>

namespace Halyard::Encryption {

namespace {

std::atomic<std::size_t> defaultWorkers{0}; // 0: from the cores

} // namespace

std::size_t SealPool::DefaultWorkers() {
    if (std::size_t set = defaultWorkers.load())
        return set;
    std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores / 4, 1, 4);
}

void SealPool::SetDefaultWorkers(std::size_t workers) {
    defaultWorkers = workers;
}

SealPool::SealPool(std::size_t workers) {
    std::size_t count = std::max<std::size_t>(workers ? workers : DefaultWorkers(), 1);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        threads_.emplace_back([this] { Work(); });
}

SealPool::~SealPool() {
    Shutdown();
}

void SealPool::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            throw ObjectDisposedError("SealPool");
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void SealPool::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        if (thread.joinable())
            thread.join();
}

void SealPool::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Queued jobs still run after a shutdown: their owners wait for the results.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

} // namespace Halyard::Encryption
