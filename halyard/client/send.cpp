// Outgoing messages: identifiers, containers with acknowledgements, the plain and encrypted
// frame forms, and the send lock.

#include "halyard/client/internal.h"
#include "halyard/crypto/envelope.h"
#include "halyard/crypto/obfuscation.h"
#include "halyard/crypto/seal_pool.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

constexpr uint32_t NullCtor = 0x56730bcc;

void WriteObject(TL::Writer& writer, const TL::ObjectPtr& object) {
    if (object)
        object->WriteTL(writer);
    else
        writer.WriteUInt32(NullCtor);
}

// Room for a whole frame, so that a file part is neither copied by the buffer's growth nor left
// with twice its size reserved: the part's bytes plus the headers, padding and transport padding.
size_t PartBytes(const TL::IObject* object) {
    if (auto part = dynamic_cast<const TL::Methods::Upload_SaveBigFilePart*>(object))
        return part->bytes.size();
    if (auto small = dynamic_cast<const TL::Methods::Upload_SaveFilePart*>(object))
        return small->bytes.size();
    if (auto container = dynamic_cast<const TL::MsgContainer*>(object)) {
        size_t bytes = 0;
        for (const auto& message : container->messages)
            bytes += 16 + PartBytes(message.body.get());
        return bytes;
    }
    return 0;
}

size_t FrameCapacity(const TL::ObjectPtr& object) {
    return 1024 + PartBytes(object.get());
}

// Encrypted messages with a body from this size on are sealed on the pool: crypto_bench's
// seal_pool2_vs_direct figures put the break-even near 16 KiB and a clear gain from 64 KiB.
constexpr size_t PooledSealMinimum = 64 * 1024;

std::string SentName(const TL::ObjectPtr& object) {
    return std::string(Wire::TrimTypeName(object ? ShortTypeName(object.get()) : "null"));
}

} // namespace

namespace Internal {

void LogContainerItems(const TL::MsgContainer& container) {
    for (const auto& message : container.messages) {
        if (message.seqno % 2 != 0)
            Logf(1, "            → {} #{}", Pad(SentName(message.body), 38), Wire::MsgTag(message.msg_id));
        else
            Logf(1, "            → {}", Pad(SentName(message.body), 38));
    }
}

} // namespace Internal

awaitable<void> Client::SendAsync(TL::ObjectPtr msg, bool isContent, std::shared_ptr<Rpc> rpc) {
    if (!state_->reactorTask)
        throw HalyardException("You must connect to Telegram first");
    // A failed connection stays failed until a reset, and nobody would open its send lock.
    if (auto failed = state_->connectTask ? state_->connectTask->Failure() : nullptr)
        throw HalyardException("The connection to Telegram failed: " + DescribeException(failed), failed);
    co_await WaitForBoundTemporaryKeyAsync(msg, rpc);
    isContent = isContent && state_->dcSession->KeyIdInUse() != 0;
    auto [msgId, seqNo] = state_->messages->NewMsgId(isContent);
    // temp_key.cpp: the binding message names the msg_id its request goes under.
    SealBindingFor(msg.get(), msgId);
    state_->messages->RecordSent(msg, msgId, rpc);
    if (isContent) {
        if (auto container = state_->messages->WithServiceMessages(msg, msgId, seqNo, HttpWaitSetting)) {
            co_await SendAsync(container, false);
            co_return;
        }
    }

    if (state_->disposed)
        throw ObjectDisposedError("Halyard.Client was disposed");
    std::shared_ptr<Connection> connection = state_->connection;
    AsyncSemaphore& lock = connection->SendLock();
    co_await lock.AcquireAsync();
    std::vector<uint8_t> frame;
    bool httpExchange = false;
    {
        Permit permit(lock);
        // A reset that came while the permit was on its way here cancelled the connection: this
        // wait ended with it, as the waits it failed did.
        if (connection->IsCancelled())
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        // The place in the wire order goes with the identifier, taken in the order they were issued.
        Connection::WriteSlot slot;
        if (connection->HasStream())
            slot = connection->ReserveWrite();
        const FrameCodec& codec = connection->Codec();
        // The message is serialized straight into its frame and sealed there.
        TL::Writer writer = codec.NewFrame(FrameCapacity(msg));
        const size_t packetStart = codec.Headroom();
        std::string dc = LogTag();
        bool encrypted = state_->dcSession->KeyIdInUse() != 0;
        // A message with a file part is serialized on the worker too: copying the part into its
        // frame costs the sender's thread more than anything else left to it.
        TL::ObjectPtr bodyOnPool;
        if (!encrypted) {
            if (!state_->messages->bareRequest)
                throw HalyardException("Shouldn't send a " +
                                       (msg ? ShortTypeName(msg.get()) : std::string("null")) +
                                       " unencrypted");
            writer.WriteInt64(0);
            writer.WriteInt64(msgId);
            writer.WriteInt32(0);
            Logf(1, "{}>Sending   {}...", dc, SentName(msg));
            WriteObject(writer, msg);
            writer.PatchInt32(packetStart + 16, static_cast<int32_t>(writer.Position() - packetStart - 20));
        } else {
            CheckSalt();
            const size_t plainStart = packetStart + 24;
            writer.WriteZeros(24); // auth_key_id and msg_key, filled in when sealed
            writer.WriteInt64(state_->dcSession->Salt);
            writer.WriteInt64(state_->dcSession->Id);
            writer.WriteInt64(msgId);
            writer.WriteInt32(seqNo);
            writer.WriteInt32(0);
            if (seqNo % 2 != 0)
                Logf(1, "{}>Sending   {} #{}", dc, Pad(SentName(msg), 40), Wire::MsgTag(msgId));
            else
                Logf(1, "{}>Sending   {} {} (svc)", dc, Pad(SentName(msg), 40),
                     Wire::FormatSortable(state_->messages->MsgIdToStamp(msgId)));
            if (auto container = std::dynamic_pointer_cast<TL::MsgContainer>(msg))
                LogContainerItems(*container);
            if (slot.Valid() && PartBytes(msg.get()) >= PooledSealMinimum) {
                bodyOnPool = msg;
            } else {
                WriteObject(writer, msg);
                writer.PatchInt32(plainStart + 28, static_cast<int32_t>(writer.Position() - plainStart - 32));
            }
        }
        if (bodyOnPool ||
            (encrypted && slot.Valid() && writer.Position() - packetStart - 56 >= PooledSealMinimum)) {
            // The slot keeps this frame's place: the next sender may serialize (and seal) its
            // message while a worker seals this one.
            state_->lastSentMessage = msg;
            permit.Release();
            co_await SealFrameOnPoolAsync(writer, codec, std::move(bodyOnPool), packetStart + 24);
        } else {
            SealFrame(writer, codec, encrypted);
            state_->lastSentMessage = msg;
        }
        frame = writer.Take();
        if (slot.Valid())
            co_await connection->WriteFrameAsync(std::move(slot), frame);
        else
            httpExchange = true;
    }
    // Exchanges run outside the send lock, so a held http_wait does not block other senders.
    if (httpExchange)
        co_await SendReceiveHttpAsync(connection, std::move(frame));
}

void Client::SealFrame(TL::Writer& frame, const FrameCodec& codec, bool encrypted) {
    if (encrypted)
        Encryption::SealMessagePacket(frame.Buffer(), codec.Headroom(), state_->dcSession->KeyIdInUse(),
                                      state_->dcSession->KeyInUse(), Encryption::ClientToServer,
                                      *state_->sendSha);
    codec.Finish(frame, encrypted);
}

Encryption::SealPool& Client::LargeMessagePool() {
    if (!state_->sealPool) {
        state_->sealPool =
            std::make_unique<Encryption::SealPool>(static_cast<size_t>(std::max(SealWorkers, 0)));
        Logf(1, "{}>Sealing large messages on {} workers", LogTag(), state_->sealPool->Workers());
    }
    return *state_->sealPool;
}

awaitable<void> Client::SealFrameOnPoolAsync(TL::Writer& frame, const FrameCodec& codec, TL::ObjectPtr body,
                                             size_t plainStart) {
    // The buffer goes to the worker and comes back sealed; the job holds its own copy of the key.
    // With `body`, the frame holds the envelope's header only and the worker writes the message
    // after it (a sent message is not changed, so reading it there is safe).
    auto buffer = std::make_shared<std::vector<uint8_t>>(std::move(frame.Buffer()));
    auto seal = [buffer, body = std::move(body), plainStart, packetStart = codec.Headroom(),
                 keyId = state_->dcSession->KeyIdInUse(),
                 key = std::vector<uint8_t>(state_->dcSession->KeyInUse().begin(),
                                            state_->dcSession->KeyInUse().end())] {
        if (body) {
            TL::Writer writer;
            writer.Buffer() = std::move(*buffer);
            WriteObject(writer, body);
            writer.PatchInt32(plainStart + 28, static_cast<int32_t>(writer.Position() - plainStart - 32));
            *buffer = writer.Take();
        }
        thread_local Sha256 sha;
        Encryption::SealMessagePacket(*buffer, packetStart, keyId, key, Encryption::ClientToServer, sha);
    };
    co_await Encryption::RunOnPoolAsync(LargeMessagePool(), state_->executor, std::move(seal));
    frame.Buffer() = std::move(*buffer);
    codec.Finish(frame, true);
}

awaitable<void> Client::SendDetachedAsync(TL::ObjectPtr msg) {
    try {
        co_await SendAsync(std::move(msg), false);
    } catch (...) {
        // A reply that cannot leave is lost with its connection; the server asks again.
    }
}

} // namespace Halyard
