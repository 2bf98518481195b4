#include "tests/soak/quiet_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace HalyardSoak {

namespace asio = boost::asio;

QuietConnection::QuietConnection(std::unique_ptr<Halyard::TcpConnection> inner, int framesBefore,
                                 std::function<void()> onWrite)
    : inner_(std::move(inner)), framesBefore_(framesBefore), onWrite_(std::move(onWrite)) {}

void QuietConnection::Cancel() {
    inner_->Cancel();
    if (silence_)
        silence_->cancel();
}

void QuietConnection::Close() {
    closed_ = true;
    inner_->Close();
    if (silence_)
        silence_->cancel();
}

asio::awaitable<void> QuietConnection::WaitForCancel() {
    if (closed_)
        throw boost::system::system_error(asio::error::bad_descriptor);
    if (!silence_)
        silence_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    silence_->expires_at(asio::steady_timer::time_point::max());
    co_await silence_->async_wait(asio::as_tuple(asio::use_awaitable));
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<size_t> QuietConnection::ReadSomeAsync(std::span<uint8_t> buffer) {
    if (!Quiet()) {
        size_t n = co_await inner_->ReadSomeAsync(buffer);
        // What arrives after the peer went quiet is never delivered.
        if (!Quiet())
            co_return n;
    }
    co_await WaitForCancel();
    co_return 0;
}

asio::awaitable<void> QuietConnection::WriteAsync(std::span<const uint8_t> data) {
    if (onWrite_)
        onWrite_();
    bool swallowed = Quiet();
    ++written_;
    if (closed_)
        throw boost::system::system_error(asio::error::bad_descriptor);
    if (!swallowed)
        co_await inner_->WriteAsync(data);
}

} // namespace HalyardSoak
