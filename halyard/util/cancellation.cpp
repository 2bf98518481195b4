#include "halyard/util/cancellation.h"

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
        state_->callbacks.emplace_back(++state_->lastId, std::move(callback));
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
    CancellationRegistration registration;
    if (!state_)
        return registration;
    if (state_->cancelled) {
        callback();
        return registration;
    }
    registration.id_ = ++state_->lastId;
    registration.state_ = state_;
    state_->callbacks.emplace_back(registration.id_, std::move(callback));
    return registration;
}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        Unregister();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void CancellationRegistration::Unregister() {
    auto state = std::static_pointer_cast<CancellationToken::State>(state_.lock());
    state_.reset();
    if (!state || id_ == 0)
        return;
    auto& callbacks = state->callbacks;
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it)
        if (it->first == id_) {
            callbacks.erase(it);
            break;
        }
    id_ = 0;
}

void CancellationSource::Cancel() {
    if (state_->cancelled)
        return;
    state_->cancelled = true;
    auto callbacks = std::move(state_->callbacks);
    state_->callbacks.clear();
    for (auto& entry : callbacks)
        entry.second();
}

} // namespace Halyard
