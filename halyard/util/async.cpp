#include "halyard/util/async.h"

namespace Halyard {

boost::asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace Halyard
