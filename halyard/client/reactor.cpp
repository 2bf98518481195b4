// The receive loop: frame reading, decoding and checking, and the recovery after a failure.

#include "halyard/client/internal.h"
#include "halyard/crypto/envelope.h"
#include "halyard/crypto/obfuscation.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

int32_t ReadLE32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
}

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
        co_await connection->ReadLoopAsync(onFrame, onFailure);
        done.TrySetResult();
    } catch (...) {
        // The loop ended on a failure it does not recover from (a message that could not be
        // handled, or a disposal during recovery): nothing will answer the waiting requests now,
        // unless the connection was replaced and they wait for its successor.
        auto failure = std::current_exception();
        if (!connection->IsCancelled())
            FailPendingRequests(failure);
        done.TrySetException(failure);
    }
}

awaitable<void> Client::HandleFrameAsync(std::span<const uint8_t> frame,
                                         std::shared_ptr<Connection> connection) {
    TL::ObjectPtr object;
    std::exception_ptr failure;
    try {
        object = ReadFrame(frame);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await RecoverAsync(failure, connection);
    else if (object)
        co_await HandleMessageAsync(object);
}

void Client::ResendPendingRequests(std::shared_ptr<ReactorError> error) {
    auto pending = std::move(pendingRequests);
    pendingRequests.clear();
    bareRequest.reset();
    for (auto& [msgId, rpc] : pending)
        rpc->completion.TrySetResult(TL::Value(TL::ObjectPtr(error)));
}

void Client::FailPendingRequests(std::exception_ptr failure) {
    auto pending = std::move(pendingRequests);
    pendingRequests.clear();
    bareRequest.reset();
    for (auto& [msgId, rpc] : pending)
        rpc->completion.TrySetException(failure);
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
    if (connection->IsCancelled()) {
        lock.Release();
        co_return;
    }
    auto reactorError = std::make_shared<ReactorError>(failure);
    std::exception_ptr handled;
    std::exception_ptr disposedFailure;
    std::shared_ptr<void> replacing = BeginReplacement();
    try {
        // Acknowledgements owed stay for the next connection: the server resends what it does not
        // see acknowledged.
        co_await ResetAsync(false, false, true);
        reconnectCounter_ = (reconnectCounter_ + 1) % ReconnectCycle;
        if (secondaryDisconnection && pendingRequests.size() <= 1) {
            bool onlyPing = pendingRequests.empty() ||
                            (pendingRequests.begin()->second->resultType.Class == &TL::Pong::Info);
            if (onlyPing)
                reconnectCounter_ = 0;
        }
        if (reconnectCounter_ == 0)
            std::rethrow_exception(failure);
        co_await DelayAsync(ReconnectDelay);
        // A client disposed meanwhile just ends this loop (the reset cancelled it).
        if (!disposed_ && !disposing_) {
            co_await ConnectAsync();
            ResendPendingRequests(reactorError);
        }
    } catch (const ObjectDisposedError&) {
        disposedFailure = std::current_exception();
    } catch (...) {
        handled = std::current_exception();
    }
    replacing.reset();
    // The update state needs a signed-in account, and its failure says nothing about the new
    // connection: it must not fail the requests just sent again on it.
    if (!handled && !disposedFailure && !disposed_ && !disposing_ && IsMainDC() && session_->UserId != 0) {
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
        FailPendingRequests(handled);
        // Senders that came during the recovery wait for a connection that will not come; the
        // next call connects again.
        connection_->SendLock().FailAll(handled);
    }
    lock.Release();
    if (disposedFailure)
        std::rethrow_exception(disposedFailure);
}

TL::ObjectPtr Client::ReadFrame(std::span<const uint8_t> data) {
    size_t length = data.size();
    if (length < 8 && length >= 4 && data[3] == 0xFF) {
        int code = -ReadLE32(data.data());
        throw RpcException(code, Wire::TransportError(code), -1);
    }
    if (length < 24)
        throw HalyardException(fmt::format("Packet payload too small: {}", length));
    TL::Reader head(data);
    int64_t authKeyId = head.ReadInt64();
    if (authKeyId != dcSession_->AuthKeyId)
        throw HalyardException(
            fmt::format("Received a packet encrypted with unexpected key {:X}", uint64_t(authKeyId)));
    if (authKeyId == 0)
        return ReadUnencrypted(data);

    size_t n = (length - 24) / 16 * 16;
    auto message = Encryption::DecryptMessagePacket(data.subspan(0, 24 + n), dcSession_->AuthKey,
                                                    Encryption::ServerToClient, *recvSha_);
    std::string dc = LogTag();
    if (message.sessionId != dcSession_->Id)
        throw HalyardException(
            fmt::format("Unexpected session ID: {} != {}", message.sessionId, dcSession_->Id));
    int64_t msgId = message.msgId;
    if ((msgId & 1) == 0)
        throw HalyardException(fmt::format("msg_id is not odd: {}", msgId));
    if (!dcSession_->CheckNewMsgId(msgId)) {
        // A copy the server sent again because it saw no acknowledgement gets one now, unless
        // the first is still owed.
        if (message.seqNo % 2 != 0 &&
            std::find(pendingAcks.begin(), pendingAcks.end(), msgId) == pendingAcks.end())
            pendingAcks.push_back(msgId);
        Logf(3, "{}>Ignoring duplicate or old msg_id {}", dc, msgId);
        return nullptr;
    }
    int64_t now = Wire::NowTicks();
    if (lastRecvMsgId_ == 0)
        dcSession_->ServerTimeOffset = (msgId >> 32) * Wire::TicksPerSecond + Wire::UnixEpochTicks - now;
    lastRecvMsgId_ = msgId;
    int64_t stamp = MsgIdToStamp(msgId);
    int64_t diff = stamp - now;
    if (diff > 0) {
        int64_t& offset = dcSession_->ServerTimeOffset;
        if (diff < 50000000)
            offset += diff;
        else if (offset < -50000000 && offset + diff < 0)
            offset += diff;
    }

    int64_t salt = message.salt;
    bool known = salt == dcSession_->Salt || salt == dcSession_->OldSalt;
    if (!known && dcSession_->Salts) {
        int64_t second = 0;
        if (dcSession_->Salts->size() >= 2)
            second = std::next(dcSession_->Salts->begin())->second;
        known = salt == second;
    }
    if (!known) {
        Logf(3, "{}>Server salt has changed: {:X} -> {:X}", dc, uint64_t(dcSession_->Salt), uint64_t(salt));
        dcSession_->OldSalt = dcSession_->Salt;
        dcSession_->Salt = salt;
        SaveSession();
        if (++saltChangeCounter_ >= 10)
            throw HalyardException("Server salt changed too often! Security issue?");
        CheckSalt();
    }
    if (message.seqNo % 2 != 0)
        pendingAcks.push_back(msgId);

    TL::Reader reader(std::span<const uint8_t>(message.plaintext).subspan(32));
    uint32_t ctor = reader.ReadUInt32();
    std::string stampText = Wire::FormatSortable(stamp);
    if (ctor != BadMsgNotificationCtor) {
        int64_t seconds = (stamp - now) / Wire::TicksPerSecond;
        if (seconds > 30 || seconds < -300) {
            Logf(1, "{}>Ignoring  0x{:08X} because of wrong timestamp    {} - {} Δ={}", dc, ctor, stampText,
                 Wire::FormatSortable(now), Wire::FormatDuration(dcSession_->ServerTimeOffset));
            return nullptr;
        }
    }
    try {
        if (ctor == MsgContainerCtor) {
            Logf(1, "{}>Receiving {} {} (svc)", dc, Pad("MsgContainer", 40), stampText);
            return ReadMsgContainer(reader);
        }
        if (ctor == RpcResultCtor) {
            Logf(1, "{}>Receiving {} {}", dc, Pad("RpcResult", 40), stampText);
            return ReadRpcResult(reader);
        }
        auto object = TL::Serialization::ReadTLObject(reader, ctor);
        Logf(1, "{}>Receiving {} {} {} {}", dc, Pad(ShortTypeName(object.get()), 40), stampText,
             message.seqNo % 2 == 0 ? "(svc)" : "", (msgId & 2) ? "NAR" : "");
        return object;
    } catch (...) {
        Logf(4, "While deserializing frame #{:x}: {}", ctor, FullDescription(std::current_exception()));
        return nullptr;
    }
}

TL::ObjectPtr Client::ReadUnencrypted(std::span<const uint8_t> data) {
    TL::Reader reader(data);
    reader.Skip(8);
    int64_t msgId = reader.ReadInt64();
    lastRecvMsgId_ = msgId;
    if ((msgId & 1) == 0)
        throw HalyardException(fmt::format("Invalid server msgId {}", msgId));
    int32_t dataLength = reader.ReadInt32();
    int64_t rest = int64_t(data.size()) - 20;
    int64_t allowedTail = static_cast<int64_t>(connection_->Codec().AllowedUnencryptedTail());
    if (dataLength > rest || rest - dataLength > allowedTail)
        throw HalyardException(
            fmt::format("Unexpected unencrypted/padding length {} - {}", rest, dataLength));
    auto object = TL::Serialization::ReadTLObject(reader);
    Logf(1, "{}>Receiving {} {} clear{}", LogTag(), Pad(ShortTypeName(object.get()), 40),
         Wire::FormatSortable(MsgIdToStamp(msgId)), (msgId & 2) ? " NAR" : "");
    if (!bareRequest)
        throw HalyardException("Shouldn't receive unencrypted packet at this point");
    return object;
}

} // namespace Halyard
