#pragma once
// A per-connection cancellation source: cancelling it wakes every registered callback once.

#include <functional>
#include <memory>
#include <vector>

namespace Halyard {

class CancellationToken {
public:
    CancellationToken() = default;

    bool IsCancelled() const;
    // Throws boost::system::system_error(operation_aborted) once cancelled.
    void ThrowIfCancelled() const;
    // Runs `callback` when the source is cancelled (at once when it already is). The callback
    // runs inside Cancel(); keep it short (close a socket, cancel a timer).
    void OnCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    struct State {
        bool cancelled = false;
        std::vector<std::function<void()>> callbacks;
    };
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class CancellationSource {
public:
    CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}

    CancellationToken Token() const { return CancellationToken(state_); }
    bool IsCancelled() const { return state_->cancelled; }
    void Cancel();

private:
    std::shared_ptr<CancellationToken::State> state_;
};

} // namespace Halyard
