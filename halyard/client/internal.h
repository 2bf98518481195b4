#pragma once
// Pieces shared by the client's source files and its tests; not part of the public interface.

#include "halyard/client/client.h"
#include "halyard/client/connection.h"
#include "halyard/client/dc_options.h"
#include "halyard/client/wire_format.h"
#include "halyard/tl/msg_container.h"
#include "halyard/tl/reader.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"
#include "halyard/tl/value.h"
#include "halyard/tl/writer.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace Halyard {

// One pending request: the type its answer is read with, and the completion that delivers it.
struct Rpc {
    TL::TypeDesc resultType;
    Completion<TL::Value> completion;
    int64_t msgId = 0;
    // What was sent, and the container that carried it (0: none), so that a refusal naming
    // either can send the request again, whichever message left last.
    TL::ObjectPtr message;
    int64_t containerMsgId = 0;
};

struct Client::Shared {
    // Secondary clients belong to the main client; a disposed one stays here until the main
    // client goes, since its last coroutines may still be unwinding.
    std::vector<std::unique_ptr<Client>> secondaryClients;
    // Serialises connecting and authorising secondary clients.
    AsyncSemaphore secondaryLock{1};
};

namespace Internal {

// What the client's tests and fuzz targets reach below the public interface.
struct ClientProbe {
    static TL::ObjectPtr ReadFrame(Client& client, std::span<const uint8_t> data) {
        return client.ReadFrame(data);
    }
    static std::pair<int64_t, int32_t> NewMsgId(Client& client, bool isContent) {
        return client.NewMsgId(isContent);
    }
    static int64_t MsgIdToStamp(const Client& client, int64_t msgId) { return client.MsgIdToStamp(msgId); }
    static boost::asio::awaitable<void> HandleMessageAsync(Client& client, TL::ObjectPtr object) {
        return client.HandleMessageAsync(std::move(object));
    }
};

// Constructor numbers and flags the client reads by number, from their one definition.
using TL::BoolFalseCtor;
using TL::BoolTrueCtor;
using TL::GzipPackedCtor;
using TL::RpcErrorCtor;
using TL::RpcResultCtor;
using TL::VectorCtor;
inline constexpr uint32_t MsgContainerCtor = TL::MsgContainer::CONSTRUCTOR;
inline constexpr uint32_t BadMsgNotificationCtor = TL::BadMsgNotification::CONSTRUCTOR;
inline constexpr uint32_t DcIpv6 = DcOptionFlags::Ipv6, DcMediaOnly = DcOptionFlags::MediaOnly;

// What ReadRpcResult read: only a record, the request was completed already.
class RpcResult : public TL::IObject {
public:
    int64_t req_msg_id = 0;
    TL::Value result;

    void WriteTL(TL::Writer& writer) const override;
    const TL::ClassInfo& GetClassInfo() const override { return Info; }
    static constexpr TL::ClassInfo Info{"RpcResult", RpcResultCtor, nullptr, false, TL::NullCtor};
};

// Fails with operation_aborted, closing what was opened, once a reset has cancelled the
// connection being made.
void ThrowIfReset(const Connection& connection, TcpConnection* opened);

// The log lines of a container's items, written as it is sent.
void LogContainerItems(const TL::MsgContainer& container);

// Left-aligned in `width` characters, never cut.
inline std::string Pad(std::string_view text, size_t width) {
    return fmt::format("{:<{}}", text, width);
}

// A class name without its namespace ("Methods::Ping" is "Ping"), as log lines show it.
std::string ShortTypeName(const TL::IObject* object);
// The name of what a value holds, as log lines and failures show it.
std::string ValueTypeName(const TL::Value& value);
// An exception's type and message, with its causes, as the reactor's failure lines show them.
std::string FullDescription(const std::exception_ptr& error);

} // namespace Internal
} // namespace Halyard
