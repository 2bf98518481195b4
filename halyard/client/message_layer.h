#pragma once
// The message layer of a DC session, without I/O: an incoming packet becomes checked events (the
// message to act on, the answers read, a changed salt), and the messages going out get their
// identifiers, sequence numbers and the acknowledgements owed.

#include "halyard/client/salt_watch.h"
#include "halyard/crypto/envelope.h"
#include "halyard/session/session.h"
#include "halyard/tl/msg_container.h"
#include "halyard/tl/object.h"
#include "halyard/tl/reader.h"
#include "halyard/tl/serialization.h"
#include "halyard/tl/value.h"
#include "halyard/util/async.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace TL::Methods {
class HttpWait;
}

namespace Halyard {

class Sha256;

// One pending request: the type its answer is read with, and the completion that delivers it.
struct Rpc {
    TL::TypeDesc resultType;
    Completion<TL::Value> completion;
    int64_t msgId = 0;
    // What was sent, and the container that carried it (0: none), so that a refusal naming
    // either can send the request again, whichever message left last.
    TL::ObjectPtr message;
    int64_t containerMsgId = 0;
    std::chrono::steady_clock::time_point sentAt; // when it was last handed to the connection
    // A request of a connection set-up, which belongs to that connection: never sent again on
    // another.
    bool setUp = false;
};

namespace Internal {

// An rpc_result as the message to act on: only a record, its answer is among the results read.
class RpcResult : public TL::IObject {
public:
    int64_t req_msg_id = 0;
    TL::Value result;

    void WriteTL(TL::Writer& writer) const override;
    const TL::ClassInfo& GetClassInfo() const override { return Info; }
    static constexpr TL::ClassInfo Info{"RpcResult", TL::RpcResultCtor, nullptr, false, TL::NullCtor};
};

} // namespace Internal

// An answer read from a packet, in the order read.
struct ReadResult {
    std::shared_ptr<Rpc> rpc; // none: an answer to a request nobody waits for (any more)
    int64_t reqMsgId = 0;
    TL::Value value;
    std::exception_ptr failure; // the answer could not be read: its request fails with this
    bool ownUpdates = false;    // may carry updates of the account's own actions
    bool inContainer = false;
};

// A message to act on, with the identifiers the server gave it, which a reply to it names.
struct Incoming {
    int64_t msgId = 0;
    int32_t seqNo = 0;
    TL::ObjectPtr body;
};

// What one packet brought.
struct Inbound {
    // A service message, an update or a container of them; null when there is nothing to act on
    // (a duplicate, a message outside the time window, one that could not be read).
    TL::ObjectPtr message;
    // The packet's message identifier and sequence number (a plain packet's: 0).
    int64_t msgId = 0;
    int32_t seqNo = 0;
    std::vector<ReadResult> results;
    // The server's salt changed (adopted already): the session is saved and its salts checked.
    bool saltChanged = false;
};

// A large packet whose envelope a worker opened ahead of its turn, while the connection read on:
// Read takes it in place of the packet, so that everything but the crypto keeps the packets' order.
struct OpenedPacket {
    std::vector<uint8_t> bytes;         // the packet, decrypted in place after its first 24 bytes
    int64_t authKeyId = 0;              // the packet's key, the one it was opened with
    Encryption::DecryptedView envelope; // inside bytes
    std::exception_ptr failure;         // the envelope did not open: Read fails with this
};

class MessageLayer {
public:
    // `session` is the owner's current DC session, followed when the owner moves to another.
    // `clock` gives the local time in 100 ns ticks (Clock::NowTicks; tests turn it forward).
    MessageLayer(const std::shared_ptr<DCSession>& session, std::function<std::string()> logTag,
                 std::function<int64_t()> clock = Clock::NowTicks);
    ~MessageLayer();
    MessageLayer(const MessageLayer&) = delete;
    MessageLayer& operator=(const MessageLayer&) = delete;

    // Requests waiting for their answers by message identifier, the one of the key exchange, and
    // the identifiers of content messages received and not yet acknowledged.
    std::map<int64_t, std::shared_ptr<Rpc>> pendingRequests;
    std::shared_ptr<Rpc> bareRequest;
    std::vector<int64_t> pendingAcks;

    // A call its caller cancelled: the request leaves the pending ones, and its answer, should one
    // still come, is dropped instead of raised as an update. The most recent ones are remembered.
    void Abandon(int64_t msgId);
    bool TakeAbandoned(int64_t msgId);

    // --- incoming
    struct Context {
        size_t allowedUnencryptedTail = 0; // the framing's padding of a plain packet
        int64_t sessionStartTicks = 0;     // answers to requests older than this are "past"
    };
    // Decodes and checks one packet (a frame without its length, or an HTTP body). Fails with the
    // library's exceptions for a packet that breaks the connection (transport error code, foreign
    // key or session, even identifier, too many salts that no announcement accounts for).
    Inbound Read(std::span<const uint8_t> packet, const Context& context);
    // The same for a packet opened ahead, with the same checks and failures.
    Inbound Read(const OpenedPacket& opened, const Context& context);
    // Decrypts and checks an encrypted packet of `authKeyId` in place; safe on any thread, as it
    // touches nothing but its arguments. Never throws: a failure is kept for Read.
    static OpenedPacket OpenAhead(std::vector<uint8_t> packet, int64_t authKeyId,
                                  std::span<const uint8_t> authKey);
    // Delivers an answer read to its request: the one place where results complete.
    static void Complete(const ReadResult& result);
    int64_t LastReceivedMsgId() const { return lastRecvMsgId_; }

    // --- outgoing
    // The identifier and sequence number of the next message; issuing runs without suspending, so
    // it is atomic per DC session even when several clients share it.
    std::pair<int64_t, int32_t> NewMsgId(bool isContent);
    // The local-clock time of an identifier, in 100 ns ticks since 0001-01-01.
    int64_t MsgIdToStamp(int64_t msgId) const;
    // The acknowledgements owed as one msgs_ack (taken from the list), or null for none.
    TL::ObjectPtr TakeAcks();
    // The container to send in place of a content message when service messages go along (the
    // http_wait, then the acknowledgements owed, then the message); null when none do.
    std::shared_ptr<TL::MsgContainer>
    WithServiceMessages(const TL::ObjectPtr& msg, int64_t msgId, int32_t seqNo,
                        const std::shared_ptr<TL::Methods::HttpWait>& httpWait);
    // Records what a message carried, so that its answer and its refusal find the requests.
    void RecordSent(const TL::ObjectPtr& msg, int64_t msgId, const std::shared_ptr<Rpc>& rpc);

    // --- what was received, for the server's questions about its messages
    // Whether a message of the server's is known to have arrived (among the recent ones recorded).
    bool Received(int64_t msgId) const;
    // One status byte per identifier, as msgs_state_info gives them: 1 nothing known (older than
    // the messages recorded), 2 not received (within them, or an identifier of the client's own
    // kind), 3 not received (newer than all of them), 4 received, plus 8 when acknowledged
    // already or 16 when it needs no acknowledgement.
    TL::Bytes StatesOf(const std::vector<int64_t>& msgIds) const;

    std::shared_ptr<Rpc> PullPendingRequest(int64_t msgId);
    // Drops `rpc` from the pending requests when it is still the one under its msg_id (a request
    // sent again is there under its new one); true when it was.
    bool ErasePendingRequest(const std::shared_ptr<Rpc>& rpc);
    // When the oldest request still waiting for its answer was sent, pings left out (the
    // keep-alive watches those); none when no call waits.
    std::optional<std::chrono::steady_clock::time_point> OldestCallSentAt() const;
    // The pending requests sent as that message or inside it, in identifier order.
    std::vector<std::shared_ptr<Rpc>> RequestsSentIn(int64_t msgId) const;

private:
    static constexpr size_t AbandonedKept = 1024;
    std::deque<int64_t> abandoned_;
    void CheckKey(int64_t authKeyId) const;
    Inbound ReadEnvelope(const Encryption::DecryptedView& message, const Context& context);
    TL::ObjectPtr ReadUnencrypted(std::span<const uint8_t> data, const Context& context);
    TL::ObjectPtr ReadMsgContainer(TL::Reader& reader, Inbound& inbound, const Context& context);
    TL::ObjectPtr ReadRpcResult(TL::Reader& reader, Inbound& inbound, const Context& context,
                                bool inContainer);
    void RecordReceived(int64_t msgId, int32_t seqNo);
    // The latest messages received (containers' items too), each with whether it needs an
    // acknowledgement.
    std::map<int64_t, bool> received_;

    const std::shared_ptr<DCSession>& session_;
    std::function<std::string()> logTag_;
    std::function<int64_t()> clock_;
    std::unique_ptr<Sha256> recvSha_;
    int64_t lastRecvMsgId_ = 0;
    SaltWatch saltChangeCounter_;
};

} // namespace Halyard
