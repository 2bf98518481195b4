#pragma once
// Calls in flight, each with the time it may take; a thread of its own notices one that overstays
// even when the executor itself is stuck.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace HalyardSoak {

class Watchdog {
public:
    using Clock = std::chrono::steady_clock;
    // Called once, on the watchdog's thread, with the overstaying call and everything pending.
    using Overstay = std::function<void(const std::string& call, const std::string& pending)>;

    explicit Watchdog(Overstay onOverstay, std::chrono::milliseconds tick = std::chrono::milliseconds(100));
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Pending from construction until destruction (or Done).
    class Watch {
    public:
        Watch() = default;
        Watch(Watch&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
        Watch& operator=(Watch&&) = delete;
        Watch(const Watch&) = delete;
        ~Watch() { Done(); }
        void Done();

    private:
        friend class Watchdog;
        Watch(Watchdog* owner, uint64_t id) : owner_(owner), id_(id) {}
        Watchdog* owner_ = nullptr;
        uint64_t id_ = 0;
    };

    Watch Start(std::string call, std::chrono::milliseconds bound);
    // "call: pending for N ms (bound M ms)" per line, oldest first.
    std::string Pending() const;

private:
    struct Entry {
        std::string call;
        Clock::time_point started;
        Clock::time_point deadline;
    };
    void Loop();
    void Finish(uint64_t id);
    std::string PendingLocked(Clock::time_point now) const;

    Overstay onOverstay_;
    std::chrono::milliseconds tick_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint64_t, Entry> entries_;
    uint64_t lastId_ = 0;
    bool stop_ = false;
    bool fired_ = false;
    std::thread thread_;
};

} // namespace HalyardSoak
