#include "util/cancellation.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace Halyard {

bool CancellationToken::IsCancelled() const {
    return state_ && state_->cancelled;
}

void CancellationToken::ThrowIfCancelled() const {
    if (IsCancelled())
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void CancellationToken::OnCancel(std::function<void()> callback) const {
    if (!state_)
        return;
    if (state_->cancelled)
        callback();
    else
        state_->callbacks.push_back(std::move(callback));
}

void CancellationSource::Cancel() {
    if (state_->cancelled)
        return;
    state_->cancelled = true;
    auto callbacks = std::move(state_->callbacks);
    state_->callbacks.clear();
    for (auto& callback : callbacks)
        callback();
}

} // namespace Halyard
