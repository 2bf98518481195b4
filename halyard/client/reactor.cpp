// The receive loop: frame reading, decoding and checking, and the recovery after a failure.

#include "halyard/client/internal.h"
#include "halyard/crypto/envelope.h"
#include "halyard/crypto/obfuscation.h"
#include "halyard/crypto/seal_pool.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

// Frames from this size on (download parts) are opened on the seal pool while the reader reads on,
// as messages of that size are sealed there on the way out (send.cpp).
constexpr size_t PooledOpenMinimum = 64 * 1024;
// What the reader may hold read and not yet handled: a part for each of a few workers and the next
// ones on their way, little beside the memory of a download's parts in flight.
constexpr size_t BytesReadAhead = 8 << 20;

} // namespace

awaitable<void> Client::RunReactorAsync(std::shared_ptr<Connection> connection, Completion<void> done) {
    try {
        // Plain functions that return the coroutines: a lambda coroutine's captures would die with
        // the temporary closure.
        Connection::FrameHandler onFrame = [this, connection](std::span<const uint8_t> frame) {
            return HandleFrameAsync(frame, connection);
        };
        Connection::FailureHandler onFailure = [this, connection](std::exception_ptr failure) {
            return RecoverAsync(std::move(failure), connection);
        };
        Connection::ReadAhead ahead;
        ahead.pool = [this]() -> Encryption::SealPool& {
            Encryption::SealPool& pool = LargeMessagePool();
            Logf(1, "{}>Opening large frames on {} workers while reading on", LogTag(), pool.Workers());
            return pool;
        };
        ahead.minimum = PooledOpenMinimum;
        ahead.bytesAhead = BytesReadAhead;
        ahead.open = [this](std::span<const uint8_t> keyId) -> Connection::OpenJob {
            int64_t id = TL::Reader(keyId).ReadInt64();
            if (id == 0 || id != state_->dcSession->KeyIdInUse())
                return {}; // refused in its turn, by the message layer
            // The job holds its own copy of the key in use (a bound temporary key, or the permanent
            // one): the session may change before it runs.
            std::span<const uint8_t> inUse = state_->dcSession->KeyInUse();
            return [id, key = std::vector<uint8_t>(inUse.begin(), inUse.end())](std::vector<uint8_t> packet) {
                return std::make_shared<OpenedPacket>(MessageLayer::OpenAhead(std::move(packet), id, key));
            };
        };
        ahead.onOpened = [this, connection](std::shared_ptr<OpenedPacket> opened) {
            return HandleFrameAsync({}, connection, std::move(opened));
        };
        co_await connection->ReadLoopAsync(onFrame, onFailure, std::move(ahead));
        done.TrySetResult();
    } catch (...) {
        // The loop ended on a failure it does not recover from (a message that could not be
        // handled, or a disposal during recovery): nothing will answer the waiting requests now,
        // unless the connection was replaced and they wait for its successor.
        auto failure = std::current_exception();
        if (!connection->IsCancelled())
            EndPendingRequests(failure);
        done.TrySetException(failure);
    }
}

awaitable<void> Client::HandleFrameAsync(std::span<const uint8_t> frame,
                                         std::shared_ptr<Connection> connection,
                                         std::shared_ptr<OpenedPacket> opened) {
    Incoming message;
    std::exception_ptr failure;
    try {
        message = ReadPacket(frame, *connection, opened.get());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await RecoverAsync(failure, connection);
    else if (message.body)
        co_await HandleMessageAsync(std::move(message));
}

void Client::EndPendingRequests(
    const std::variant<std::shared_ptr<ReactorError>, std::exception_ptr>& outcome) {
    auto pending = std::move(state_->messages->pendingRequests);
    state_->messages->pendingRequests.clear();
    state_->messages->bareRequest.reset();
    for (auto& [msgId, rpc] : pending) {
        if (auto again = std::get_if<std::shared_ptr<ReactorError>>(&outcome))
            rpc->completion.TrySetResult(TL::Value(TL::ObjectPtr(*again)));
        else
            rpc->completion.TrySetException(std::get<std::exception_ptr>(outcome));
    }
}

awaitable<void> Client::RecoverAsync(std::exception_ptr failure, std::shared_ptr<Connection> connection) {
    if (connection->IsCancelled())
        co_return;
    std::string message;
    bool socketFailure = false;
    bool shutDown = false;
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionClosedError& e) {
        message = e.what();
        shutDown = true;
    } catch (const HalyardException& e) {
        message = e.what();
    } catch (const boost::system::system_error& e) {
        message = e.what();
        socketFailure = true;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    bool secondaryDisconnection = !IsMainDC() && (shutDown || socketFailure);
    std::string dc = LogTag();
    if (secondaryDisconnection)
        Logf(3, "{}>Alt DC disconnected: {}", dc, message);
    else
        Logf(5, "{}>An exception occured in the reactor: {}", dc, FullDescription(failure));

    // A write in progress on the broken connection may never end (a peer gone without a word):
    // closing it ends that write and every later one, so the send lock comes free.
    connection->Close();
    AsyncSemaphore& lock = connection->SendLock();
    try {
        co_await lock.AcquireAsync();
    } catch (...) {
        // A reset or disposal took the connection meanwhile, and with it what waits on it.
        co_return;
    }
    Permit permit(lock);
    if (connection->IsCancelled())
        co_return;
    auto reactorError = std::make_shared<ReactorError>(failure);
    std::exception_ptr handled;
    std::exception_ptr disposedFailure;
    try {
        // Acknowledgements owed stay for the next connection: the server resends what it does not
        // see acknowledged. A failure is told to the calls below, after the update handlers.
        Replacement how{reactorError, true, false};
        co_await ReplaceConnectionAsync(std::move(how),
                                        ReconnectAfterFailureAsync(failure, secondaryDisconnection));
    } catch (const ObjectDisposedError&) {
        disposedFailure = std::current_exception();
    } catch (...) {
        handled = std::current_exception();
    }
    // The update state needs a signed-in account, and its failure says nothing about the new
    // connection: it must not fail the requests just sent again on it.
    if (!handled && !disposedFailure && !state_->disposed && !state_->disposing && IsMainDC() &&
        state_->session->UserId != 0) {
        try {
            auto state = co_await Invoke(std::make_shared<TL::Methods::Updates_GetState>());
            RaiseUpdates(state.Object());
        } catch (const ObjectDisposedError&) {
            disposedFailure = std::current_exception();
        } catch (...) {
            Logf(4, "{}>Could not get the update state after reconnecting: {}", LogTag(),
                 DescribeException(std::current_exception()));
        }
    }
    if (handled) {
        if (IsMainDC())
            RaiseUpdates(reactorError);
        EndPendingRequests(handled);
        // Senders that came during the recovery wait for a connection, or a temporary key, that
        // will not come; the next call connects again.
        state_->connection->SendLock().FailAll(handled);
        TemporaryKeyChanged(handled);
    }
    permit.Release();
    if (disposedFailure)
        std::rethrow_exception(disposedFailure);
}

awaitable<bool> Client::ReconnectAfterFailureAsync(std::exception_ptr failure, bool secondaryDisconnection) {
    // A reset by the program or a disposal ends this recovery as it ends the calls it serves.
    WaitScope scope = state_->callScope;
    // key_loss.cpp: a key the data centre forgot is replaced (and signed in) at once, not offered
    // again; lost again right after, it fails the calls.
    bool keyReplaced = co_await ReplaceForgottenKeyAsync(failure);
    state_->reconnectCounter = (state_->reconnectCounter + 1) % ReconnectCycle;
    if (secondaryDisconnection && state_->messages->pendingRequests.size() <= 1) {
        bool onlyPing =
            state_->messages->pendingRequests.empty() ||
            (state_->messages->pendingRequests.begin()->second->resultType.Class == &TL::Pong::Info);
        if (onlyPing)
            state_->reconnectCounter = 0;
    }
    if (state_->reconnectCounter == 0 && !keyReplaced)
        std::rethrow_exception(failure);
    if (!keyReplaced)
        co_await scope.Bound(DelayAsync(ReconnectDelay));
    // A client disposed meanwhile just ends this loop (the reset cancelled it).
    if (state_->disposed || state_->disposing)
        co_return false;
    co_await ConnectAsync();
    co_return true;
}

Incoming Client::ReadPacket(std::span<const uint8_t> packet, const Connection& connection,
                            const OpenedPacket* opened) {
    MessageLayer::Context context;
    context.allowedUnencryptedTail = connection.Codec().AllowedUnencryptedTail();
    context.sessionStartTicks =
        state_->session->SessionStart.time_since_epoch().count() + Wire::UnixEpochTicks;
    Inbound inbound =
        opened ? state_->messages->Read(*opened, context) : state_->messages->Read(packet, context);
    if (inbound.saltChanged) {
        SaveSession();
        CheckSalt();
    }
    // An answer shows the connection works: the next break starts a new reconnection cycle.
    if (!inbound.results.empty()) {
        state_->reconnectCounter = 0;
        state_->tempKeysLostInARow = 0;
    }
    for (const auto& result : inbound.results) {
        if (result.ownUpdates && !result.failure)
            CheckRaiseOwnUpdates(result.value);
        MessageLayer::Complete(result);
    }
    return {inbound.msgId, inbound.seqNo, std::move(inbound.message)};
}

} // namespace Halyard
