// Incoming packets decoded and checked, answers matched to their requests, and the identifiers,
// sequence numbers and acknowledgements of outgoing messages.

#include "halyard/client/message_layer.h"

#include "halyard/client/internal.h"
#include "halyard/crypto/envelope.h"
#include "halyard/crypto/hash.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

#include <algorithm>

namespace Halyard {

using namespace Internal;

namespace {

// As many as a server asks about: those it sent lately and saw no acknowledgement of.
constexpr size_t ReceivedRecorded = 512;

int32_t ReadLE32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
}

// A reader positioned at `position` of the same input.
TL::Reader ReaderAt(const TL::Reader& reader, size_t position) {
    TL::Reader moved(reader.Data());
    moved.Skip(position);
    return moved;
}

} // namespace

namespace Internal {

void RpcResult::WriteTL(TL::Writer&) const {
    throw NotImplementedError("An rpc_result is never sent");
}

} // namespace Internal

MessageLayer::MessageLayer(const std::shared_ptr<DCSession>& session, std::function<std::string()> logTag,
                           std::function<int64_t()> clock)
    : session_(session), logTag_(std::move(logTag)), clock_(std::move(clock)),
      recvSha_(std::make_unique<Sha256>()) {}

MessageLayer::~MessageLayer() = default;

Inbound MessageLayer::Read(std::span<const uint8_t> data, const Context& context) {
    Inbound inbound;
    DCSession& s = *session_;
    size_t length = data.size();
    if (length < 8 && length >= 4 && data[3] == 0xFF) {
        int code = -ReadLE32(data.data());
        throw TransportError(code, Wire::TransportErrorText(code));
    }
    if (length < 24)
        throw HalyardException(fmt::format("Packet payload too small: {}", length));
    TL::Reader head(data);
    int64_t authKeyId = head.ReadInt64();
    CheckKey(authKeyId);
    if (authKeyId == 0) {
        inbound.message = ReadUnencrypted(data, context);
        inbound.msgId = lastRecvMsgId_;
        return inbound;
    }

    size_t n = (length - 24) / 16 * 16;
    auto decrypted = Encryption::DecryptMessagePacket(data.subspan(0, 24 + n), s.KeyInUse(),
                                                      Encryption::ServerToClient, *recvSha_);
    Encryption::DecryptedView view;
    view.salt = decrypted.salt;
    view.sessionId = decrypted.sessionId;
    view.msgId = decrypted.msgId;
    view.seqNo = decrypted.seqNo;
    view.plaintext = decrypted.plaintext;
    view.bodyLength = decrypted.bodyLength;
    return ReadEnvelope(view, context);
}

Inbound MessageLayer::Read(const OpenedPacket& opened, const Context& context) {
    CheckKey(opened.authKeyId);
    if (opened.failure)
        std::rethrow_exception(opened.failure);
    return ReadEnvelope(opened.envelope, context);
}

OpenedPacket MessageLayer::OpenAhead(std::vector<uint8_t> packet, int64_t authKeyId,
                                     std::span<const uint8_t> authKey) {
    thread_local Sha256 sha;
    OpenedPacket opened;
    opened.bytes = std::move(packet);
    opened.authKeyId = authKeyId;
    try {
        // As Read does: a framing's padding after the last whole block is not the envelope's.
        size_t length = opened.bytes.size();
        if (length < 24)
            throw HalyardException(fmt::format("Packet payload too small: {}", length));
        size_t n = (length - 24) / 16 * 16;
        opened.envelope = Encryption::DecryptMessagePacketInPlace(std::span(opened.bytes).first(24 + n),
                                                                  authKey, Encryption::ServerToClient, sha);
    } catch (...) {
        opened.failure = std::current_exception();
    }
    return opened;
}

void MessageLayer::CheckKey(int64_t authKeyId) const {
    if (authKeyId != session_->KeyIdInUse())
        throw HalyardException(
            fmt::format("Received a packet encrypted with unexpected key {:X}", uint64_t(authKeyId)));
}

Inbound MessageLayer::ReadEnvelope(const Encryption::DecryptedView& message, const Context& context) {
    Inbound inbound;
    DCSession& s = *session_;
    std::string dc = logTag_();
    if (message.sessionId != s.Id)
        throw HalyardException(fmt::format("Unexpected session ID: {} != {}", message.sessionId, s.Id));
    int64_t msgId = message.msgId;
    inbound.msgId = msgId;
    inbound.seqNo = message.seqNo;
    if ((msgId & 1) == 0)
        throw HalyardException(fmt::format("msg_id is not odd: {}", msgId));
    if (!s.CheckNewMsgId(msgId)) {
        // A copy the server sent again because it saw no acknowledgement gets one now, unless
        // the first is still owed.
        if (message.seqNo % 2 != 0 &&
            std::find(pendingAcks.begin(), pendingAcks.end(), msgId) == pendingAcks.end())
            pendingAcks.push_back(msgId);
        Logf(3, "{}>Ignoring duplicate or old msg_id {}", dc, msgId);
        return inbound;
    }
    int64_t now = clock_();
    if (lastRecvMsgId_ == 0)
        s.ServerTimeOffset = (msgId >> 32) * Wire::TicksPerSecond + Wire::UnixEpochTicks - now;
    lastRecvMsgId_ = msgId;
    int64_t stamp = MsgIdToStamp(msgId);
    int64_t diff = stamp - now;
    if (diff > 0) {
        int64_t& offset = s.ServerTimeOffset;
        if (diff < 50000000)
            offset += diff;
        else if (offset < -50000000 && offset + diff < 0)
            offset += diff;
    }

    int64_t salt = message.salt;
    SaltChange change = saltChangeCounter_.Note(salt, s, now);
    if (change != SaltChange::None) {
        Logf(3, "{}>Server salt has changed: {:X} -> {:X}{}", dc, uint64_t(s.Salt), uint64_t(salt),
             change == SaltChange::Expected ? "" : " (not announced)");
        s.OldSalt = s.Salt;
        s.Salt = salt;
        if (change == SaltChange::TooOften)
            throw HalyardException("Server salt changed too often! Security issue?");
        inbound.saltChanged = true;
    }
    if (message.seqNo % 2 != 0)
        pendingAcks.push_back(msgId);
    RecordReceived(msgId, message.seqNo);

    TL::Reader reader(message.plaintext.subspan(32));
    uint32_t ctor = reader.ReadUInt32();
    std::string stampText = Wire::FormatSortable(stamp);
    if (ctor != BadMsgNotificationCtor) {
        int64_t seconds = (stamp - now) / Wire::TicksPerSecond;
        if (seconds > 30 || seconds < -300) {
            Logf(1, "{}>Ignoring  0x{:08X} because of wrong timestamp    {} - {} Δ={}", dc, ctor, stampText,
                 Wire::FormatSortable(now), Wire::FormatDuration(s.ServerTimeOffset));
            return inbound;
        }
    }
    try {
        if (ctor == MsgContainerCtor) {
            Logf(1, "{}>Receiving {} {} (svc)", dc, Pad("MsgContainer", 40), stampText);
            inbound.message = ReadMsgContainer(reader, inbound, context);
        } else if (ctor == RpcResultCtor) {
            Logf(1, "{}>Receiving {} {}", dc, Pad("RpcResult", 40), stampText);
            inbound.message = ReadRpcResult(reader, inbound, context, false);
        } else {
            auto object = TL::Serialization::ReadTLObject(reader, ctor);
            Logf(1, "{}>Receiving {} {} {} {}", dc, Pad(ShortTypeName(object.get()), 40), stampText,
                 message.seqNo % 2 == 0 ? "(svc)" : "", (msgId & 2) ? "NAR" : "");
            inbound.message = object;
        }
    } catch (...) {
        Logf(4, "While deserializing frame #{:x}: {}", ctor, FullDescription(std::current_exception()));
        inbound.message = nullptr;
    }
    return inbound;
}

TL::ObjectPtr MessageLayer::ReadUnencrypted(std::span<const uint8_t> data, const Context& context) {
    TL::Reader reader(data);
    reader.Skip(8);
    int64_t msgId = reader.ReadInt64();
    lastRecvMsgId_ = msgId;
    if ((msgId & 1) == 0)
        throw HalyardException(fmt::format("Invalid server msgId {}", msgId));
    int32_t dataLength = reader.ReadInt32();
    int64_t rest = int64_t(data.size()) - 20;
    int64_t allowedTail = static_cast<int64_t>(context.allowedUnencryptedTail);
    if (dataLength > rest || rest - dataLength > allowedTail)
        throw HalyardException(
            fmt::format("Unexpected unencrypted/padding length {} - {}", rest, dataLength));
    auto object = TL::Serialization::ReadTLObject(reader);
    Logf(1, "{}>Receiving {} {} clear{}", logTag_(), Pad(ShortTypeName(object.get()), 40),
         Wire::FormatSortable(MsgIdToStamp(msgId)), (msgId & 2) ? " NAR" : "");
    if (!bareRequest)
        throw HalyardException("Shouldn't receive unencrypted packet at this point");
    return object;
}

TL::ObjectPtr MessageLayer::ReadMsgContainer(TL::Reader& reader, Inbound& inbound, const Context& context) {
    int32_t count = reader.ReadInt32();
    auto container = std::make_shared<TL::MsgContainer>();
    for (int32_t i = 0; i < count; ++i) {
        TL::_Message item;
        item.msg_id = reader.ReadInt64();
        item.seqno = reader.ReadInt32();
        int32_t bytes = reader.ReadInt32();
        item.bytes = bytes;
        if (item.seqno % 2 != 0)
            pendingAcks.push_back(item.msg_id);
        RecordReceived(item.msg_id, item.seqno);
        size_t position = reader.Position();
        try {
            uint32_t ctor = reader.ReadUInt32();
            std::string stamp = Wire::FormatSortable(MsgIdToStamp(item.msg_id));
            if (ctor == RpcResultCtor) {
                Logf(1, "            → {} {}", Pad("RpcResult", 38), stamp);
                item.body = ReadRpcResult(reader, inbound, context, true);
            } else {
                item.body = TL::Serialization::ReadTLObject(reader, ctor);
                Logf(1, "            → {} {} {} {}", Pad(ShortTypeName(item.body.get()), 38), stamp,
                     item.seqno % 2 == 0 ? "(svc)" : "", (item.msg_id & 2) ? "NAR" : "");
            }
        } catch (...) {
            Logf(4, "While deserializing vector<%Message>: {}", FullDescription(std::current_exception()));
        }
        container->messages.push_back(std::move(item));
        // One bad item must not spoil the next ones.
        if (bytes < 0)
            throw HalyardException(fmt::format("Invalid container item length {}", bytes));
        reader = ReaderAt(reader, position + size_t(bytes));
    }
    return container;
}

TL::ObjectPtr MessageLayer::ReadRpcResult(TL::Reader& reader, Inbound& inbound, const Context& context,
                                          bool inContainer) {
    int64_t reqMsgId = reader.ReadInt64();
    auto rpc = PullPendingRequest(reqMsgId);
    auto record = std::make_shared<RpcResult>();
    record->req_msg_id = reqMsgId;
    std::string tag = Wire::MsgTag(reqMsgId);
    ReadResult read;
    read.rpc = rpc;
    read.reqMsgId = reqMsgId;
    read.inContainer = inContainer;
    if (!rpc && TakeAbandoned(reqMsgId)) {
        Logf(3, "             → answer to a cancelled call #{}: ignored", tag);
        return record;
    }
    if (!rpc) {
        size_t position = reader.Position();
        uint32_t ctor = reader.ReadUInt32();
        TL::Value result;
        if (ctor == VectorCtor) {
            reader = ReaderAt(reader, position);
            result = TL::Serialization::ReadTLVector(
                reader, TL::TypeDesc::Array(TL::TypeDesc::Object(TL::IObject::Info)));
        } else if (ctor == BoolFalseCtor)
            result = false;
        else if (ctor == BoolTrueCtor)
            result = true;
        else {
            result = TL::Value(TL::Serialization::ReadTLObject(reader, ctor));
            read.ownUpdates = true;
        }
        if (MsgIdToStamp(reqMsgId) < context.sessionStartTicks)
            Logf(1, "             → {} for past msgId #{}", Pad(ValueTypeName(result), 37), tag);
        else
            Logf(4, "             → {} for unknown msgId #{}", Pad(ValueTypeName(result), 37), tag);
        read.value = result;
        record->result = std::move(result);
        inbound.results.push_back(std::move(read));
        return record;
    }
    try {
        TL::Value result;
        const TL::TypeDesc& type = rpc->resultType;
        if (type.Kind == TL::TypeKind::Array) {
            size_t position = reader.Position();
            uint32_t ctor = reader.ReadUInt32();
            if (ctor == RpcErrorCtor)
                result = TL::Value(TL::Serialization::ReadTLObject(reader, ctor));
            else if (ctor == GzipPackedCtor)
                result = TL::Serialization::ReadTLGzipped(reader, type);
            else {
                reader = ReaderAt(reader, position);
                result = TL::Serialization::ReadTLVector(reader, type);
            }
        } else {
            // A server may pack any answer; objects unpack through the constructor table, but a
            // Bool is read as a bare constructor number, so its packing is undone here.
            size_t position = reader.Position();
            if (type.Kind == TL::TypeKind::Bool && reader.Remaining() >= 4 &&
                reader.ReadUInt32() == GzipPackedCtor)
                result = TL::Serialization::ReadTLGzipped(reader, type);
            else {
                reader = ReaderAt(reader, position);
                result = TL::Serialization::ReadTLValue(reader, type);
            }
        }
        auto object = result.Object();
        if (auto error = std::dynamic_pointer_cast<TL::RpcError>(object))
            Logf(4, "             → RpcError {:>3} {} #{}", error->error_code, Pad(error->error_message, 24),
                 tag);
        else {
            Logf(1, "             → {} #{}", Pad(ValueTypeName(result), 37), tag);
            read.ownUpdates = true;
        }
        read.value = result;
        record->result = std::move(result);
    } catch (...) {
        read.failure = std::current_exception();
        inbound.results.push_back(std::move(read));
        throw;
    }
    inbound.results.push_back(std::move(read));
    return record;
}

void MessageLayer::Complete(const ReadResult& result) {
    if (!result.rpc)
        return;
    if (result.failure) {
        result.rpc->completion.TrySetException(result.failure);
        return;
    }
    if (!result.rpc->completion.TrySetResult(result.value)) {
        auto failure = std::make_exception_ptr(HalyardException(
            "An attempt was made to transition a task to a final state when it had already completed."));
        if (result.inContainer)
            Logf(4, "While deserializing vector<%Message>: {}", FullDescription(failure));
        else
            Logf(4, "While deserializing frame #{:x}: {}", RpcResultCtor, FullDescription(failure));
    }
}

std::pair<int64_t, int32_t> MessageLayer::NewMsgId(bool isContent) {
    DCSession& s = *session_;
    int64_t id = Wire::ComputeMsgId(clock_(), s.ServerTimeOffset);
    if (id <= s.LastMsgId)
        id = s.LastMsgId + 4;
    s.LastMsgId = id;
    int32_t seqNo;
    if (isContent)
        seqNo = s.SeqCount++ * 2 + 1;
    else
        seqNo = s.SeqCount * 2;
    return {id, seqNo};
}

int64_t MessageLayer::MsgIdToStamp(int64_t msgId) const {
    return Wire::MsgIdToTicks(msgId, session_->ServerTimeOffset);
}

TL::ObjectPtr MessageLayer::TakeAcks() {
    if (pendingAcks.empty())
        return nullptr;
    auto ack = std::make_shared<TL::MsgsAck>();
    ack->msg_ids = std::move(pendingAcks);
    pendingAcks.clear();
    return ack;
}

std::shared_ptr<TL::MsgContainer>
MessageLayer::WithServiceMessages(const TL::ObjectPtr& msg, int64_t msgId, int32_t seqNo,
                                  const std::shared_ptr<TL::Methods::HttpWait>& httpWait) {
    std::vector<TL::_Message> list;
    if (httpWait) {
        auto [id, seq] = NewMsgId(false);
        list.push_back({id, seq, 0, TL::ObjectPtr(httpWait)});
    }
    if (auto ack = TakeAcks()) {
        auto [id, seq] = NewMsgId(false);
        list.push_back({id, seq, 0, ack});
    }
    if (list.empty())
        return nullptr;
    list.push_back({msgId, seqNo, 0, msg});
    auto container = std::make_shared<TL::MsgContainer>();
    container->messages = std::move(list);
    return container;
}

void MessageLayer::RecordSent(const TL::ObjectPtr& msg, int64_t msgId, const std::shared_ptr<Rpc>& rpc) {
    if (rpc) {
        rpc->msgId = msgId;
        rpc->message = msg;
        rpc->containerMsgId = 0;
        rpc->sentAt = std::chrono::steady_clock::now();
        pendingRequests[msgId] = rpc;
    } else if (auto container = std::dynamic_pointer_cast<TL::MsgContainer>(msg)) {
        for (const auto& item : container->messages) {
            auto it = pendingRequests.find(item.msg_id);
            if (it != pendingRequests.end() && it->second->msgId == item.msg_id)
                it->second->containerMsgId = msgId;
        }
    }
}

void MessageLayer::RecordReceived(int64_t msgId, int32_t seqNo) {
    received_[msgId] = seqNo % 2 != 0;
    if (received_.size() > ReceivedRecorded)
        received_.erase(received_.begin());
}

bool MessageLayer::Received(int64_t msgId) const {
    return received_.count(msgId) != 0;
}

TL::Bytes MessageLayer::StatesOf(const std::vector<int64_t>& msgIds) const {
    TL::Bytes states;
    for (int64_t id : msgIds) {
        uint8_t state;
        if ((id & 1) == 0)
            state = 2; // an identifier of the client's kind: certainly none the server sent
        else if (auto it = received_.find(id); it != received_.end()) {
            bool content = it->second;
            bool owed = std::find(pendingAcks.begin(), pendingAcks.end(), id) != pendingAcks.end();
            state = 4 | (!content ? 16 : owed ? 0 : 8);
        } else if (received_.empty() || id < received_.begin()->first)
            state = 1;
        else if (id > std::prev(received_.end())->first)
            state = 3;
        else
            state = 2;
        states.push_back(state);
    }
    return states;
}

void MessageLayer::Abandon(int64_t msgId) {
    if (msgId == 0)
        return;
    abandoned_.push_back(msgId);
    if (abandoned_.size() > AbandonedKept)
        abandoned_.pop_front();
}

bool MessageLayer::TakeAbandoned(int64_t msgId) {
    auto it = std::find(abandoned_.begin(), abandoned_.end(), msgId);
    if (it == abandoned_.end())
        return false;
    abandoned_.erase(it);
    return true;
}

std::shared_ptr<Rpc> MessageLayer::PullPendingRequest(int64_t msgId) {
    auto it = pendingRequests.find(msgId);
    if (it == pendingRequests.end())
        return nullptr;
    auto rpc = std::move(it->second);
    pendingRequests.erase(it);
    return rpc;
}

bool MessageLayer::ErasePendingRequest(const std::shared_ptr<Rpc>& rpc) {
    auto it = pendingRequests.find(rpc->msgId);
    if (it == pendingRequests.end() || it->second != rpc)
        return false;
    pendingRequests.erase(it);
    return true;
}

std::optional<std::chrono::steady_clock::time_point> MessageLayer::OldestCallSentAt() const {
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [id, rpc] : pendingRequests)
        if (id == rpc->msgId && rpc->resultType.Class != &TL::Pong::Info &&
            (!oldest || rpc->sentAt < *oldest))
            oldest = rpc->sentAt;
    return oldest;
}

std::vector<std::shared_ptr<Rpc>> MessageLayer::RequestsSentIn(int64_t msgId) const {
    std::vector<std::shared_ptr<Rpc>> found;
    auto direct = pendingRequests.find(msgId);
    if (direct != pendingRequests.end() && direct->second->message && direct->second->msgId == msgId) {
        found.push_back(direct->second);
        return found;
    }
    // Only a container's identifier is not a request's own.
    for (const auto& [id, rpc] : pendingRequests)
        if (rpc->message && id == rpc->msgId && (rpc->msgId == msgId || rpc->containerMsgId == msgId))
            found.push_back(rpc);
    return found;
}

} // namespace Halyard
