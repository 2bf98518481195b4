#pragma once
// The client's TCP connection as the soak hands it out: passes everything on to a real socket,
// reports each frame written, and can turn into a peer that stays connected but never answers.

#include "halyard/client/client.h"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <span>

namespace HalyardSoak {

class QuietConnection : public Halyard::TcpConnection {
public:
    // framesBefore: frames that reach the peer before it goes quiet (0: at once); negative: never.
    QuietConnection(std::unique_ptr<Halyard::TcpConnection> inner, int framesBefore,
                    std::function<void()> onWrite);

    bool Connected() const override { return !closed_ && inner_->Connected(); }
    void Cancel() override;
    void Close() override;
    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override;
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t> data) override;

private:
    bool Quiet() const { return framesBefore_ >= 0 && written_ >= framesBefore_; }
    // Waits until Cancel or Close, as a read from a peer that sends nothing does.
    boost::asio::awaitable<void> WaitForCancel();

    std::unique_ptr<Halyard::TcpConnection> inner_;
    int framesBefore_;
    int written_ = 0;
    bool closed_ = false;
    std::function<void()> onWrite_;
    std::unique_ptr<boost::asio::steady_timer> silence_;
};

} // namespace HalyardSoak
