#include "tests/soak/watchdog.h"

#include <fmt/format.h>

namespace HalyardSoak {

Watchdog::Watchdog(Overstay onOverstay, std::chrono::milliseconds tick)
    : onOverstay_(std::move(onOverstay)), tick_(tick), thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Watchdog::Watch::Done() {
    if (owner_)
        owner_->Finish(id_);
    owner_ = nullptr;
}

Watchdog::Watch Watchdog::Start(std::string call, std::chrono::milliseconds bound) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    entries_[++lastId_] = Entry{std::move(call), now, now + bound};
    return Watch(this, lastId_);
}

void Watchdog::Finish(uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

std::string Watchdog::Pending() const {
    std::lock_guard lock(mutex_);
    return PendingLocked(Clock::now());
}

std::string Watchdog::PendingLocked(Clock::time_point now) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::string out;
    for (auto& [id, e] : entries_)
        out += fmt::format("  {}: pending for {} ms (bound {} ms)\n", e.call,
                           duration_cast<milliseconds>(now - e.started).count(),
                           duration_cast<milliseconds>(e.deadline - e.started).count());
    return out;
}

void Watchdog::Loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, tick_);
        if (stop_ || fired_)
            continue;
        auto now = Clock::now();
        for (auto& [id, e] : entries_) {
            if (now < e.deadline)
                continue;
            fired_ = true;
            std::string call = e.call;
            std::string pending = PendingLocked(now);
            // The report may take the log's lock, which a thread holding ours could be waiting for.
            lock.unlock();
            onOverstay_(call, pending);
            lock.lock();
            break;
        }
    }
}

} // namespace HalyardSoak
