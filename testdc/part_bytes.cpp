#include "testdc/part_bytes.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace HalyardTestDC {

void* MapPopulated(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
    // Older kernels refuse the advice; the pages then fault in as usual.
    ::madvise(p, bytes, MADV_POPULATE_WRITE);
#endif
    return p;
}

namespace {

// Started at the first frame of part size; its mappings are resident, so it keeps only enough for
// the frames a few connections read ahead.
class Reserve {
public:
    static constexpr std::size_t Kept = 16;

    Reserve() : filler_([this] { Fill(); }) {}
    ~Reserve() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        filler_.join();
        for (void* p : ready_)
            ::munmap(p, MappedReserve::Size);
    }

    void* Take() {
        {
            std::lock_guard lock(mutex_);
            if (!ready_.empty()) {
                void* p = ready_.back();
                ready_.pop_back();
                changed_.notify_all();
                return p;
            }
        }
        // Taken faster than made: this one is made here.
        changed_.notify_all();
        return MapPopulated(MappedReserve::Size);
    }

private:
    void Fill() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || ready_.size() < Kept; });
            if (stopping_)
                return;
            lock.unlock();
            void* p = nullptr;
            try {
                p = MapPopulated(MappedReserve::Size);
            } catch (const std::bad_alloc&) {
                // Out of memory: the takers map (and fail) themselves.
            }
            lock.lock();
            if (!p) {
                changed_.wait(lock, [this] { return stopping_; });
                return;
            }
            ready_.push_back(p);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<void*> ready_;
    bool stopping_ = false;
    std::thread filler_;
};

} // namespace

void* MappedReserve::Take() {
    static Reserve reserve;
    return reserve.Take();
}

} // namespace HalyardTestDC
