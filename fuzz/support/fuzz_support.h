#pragma once
// What every fuzz target shares: a silent log, a check that aborts with a message (so libFuzzer
// records the input), a byte source that splits one input into decisions, an in-memory stream
// and a runner for coroutines.

#include "halyard/util/log.h"
#include "halyard/util/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <vector>

namespace HalyardFuzz {

// The library logs failures it meets; at millions of inputs that is only noise and time.
inline void SilenceLog() {
    static const bool once = [] {
        Halyard::Helpers::SetLog([](int, std::string_view) {});
        return true;
    }();
    (void)once;
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            ::HalyardFuzz::Fail(#cond, __FILE__, __LINE__);                                                  \
    } while (0)

// Takes decisions from the front of the input; the rest stays the payload.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data, size) {}

    uint8_t Byte() {
        if (data_.empty())
            return 0;
        uint8_t b = data_[0];
        data_ = data_.subspan(1);
        return b;
    }
    std::span<const uint8_t> Take(size_t n) {
        n = std::min(n, data_.size());
        auto s = data_.first(n);
        data_ = data_.subspan(n);
        return s;
    }
    std::span<const uint8_t> Rest() const { return data_; }

private:
    std::span<const uint8_t> data_;
};

// A read side fed from bytes, handing them out in chunks of the given sizes (cycled), so the
// reader under test meets short reads; writes are kept for inspection.
class MemoryStream : public Halyard::IStream {
public:
    MemoryStream(std::vector<uint8_t> incoming, std::vector<size_t> chunks)
        : incoming_(std::move(incoming)), chunks_(std::move(chunks)) {}

    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        size_t n = std::min(buffer.size(), incoming_.size() - position_);
        if (!chunks_.empty()) {
            size_t chunk = std::max<size_t>(1, chunks_[next_++ % chunks_.size()]);
            n = std::min(n, chunk);
        }
        std::copy_n(incoming_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
        position_ += n;
        co_return n;
    }
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t> data) override {
        written_.insert(written_.end(), data.begin(), data.end());
        co_return;
    }

    size_t Consumed() const { return position_; }
    const std::vector<uint8_t>& Written() const { return written_; }
    // Appends incoming bytes (e.g. an answer built once the request has been written).
    void Feed(std::span<const uint8_t> bytes) {
        incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    }

private:
    std::vector<uint8_t> incoming_;
    std::vector<size_t> chunks_;
    size_t position_ = 0;
    size_t next_ = 0;
    std::vector<uint8_t> written_;
};

// Runs the coroutine to completion; its exception, if any, is rethrown. The memory streams never
// wait, so the io_context runs out of work exactly when the coroutine is done.
template <typename T> T Run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            result.emplace(std::move(value));
    });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    FUZZ_CHECK(result.has_value());
    return std::move(*result);
}

} // namespace HalyardFuzz
