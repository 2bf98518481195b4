#pragma once
// Pieces shared by the client's source files and its tests; not part of the public interface.

#include "halyard/client/client.h"
#include "halyard/client/wire_format.h"
#include "halyard/tl/reader.h"
#include "halyard/tl/value.h"
#include "halyard/tl/writer.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace Halyard {

struct Client::Shared {
    // Secondary clients belong to the main client; a disposed one stays here until the main
    // client goes, since its last coroutines may still be unwinding.
    std::vector<std::unique_ptr<Client>> secondaryClients;
    // Serialises connecting and authorising secondary clients.
    AsyncSemaphore secondaryLock{1};
};

namespace Internal {

inline constexpr uint32_t MsgContainerCtor = 0x73f1f8dc;
inline constexpr uint32_t RpcResultCtor = 0xf35c6d01;
inline constexpr uint32_t RpcErrorCtor = 0x2144ca19;
inline constexpr uint32_t GzipPackedCtor = 0x3072cfa1;
inline constexpr uint32_t VectorCtor = 0x1cb5c415;
inline constexpr uint32_t BoolFalseCtor = 0xbc799737;
inline constexpr uint32_t BoolTrueCtor = 0x997275b5;
inline constexpr uint32_t BadMsgNotificationCtor = 0xa7eff811;

// DcOption flag bits.
inline constexpr uint32_t DcIpv6 = 1, DcMediaOnly = 2, DcTcpoOnly = 4, DcCdn = 8;

// One item of a msg_container (the bare `message` constructor).
struct ContainerMessage {
    int64_t msg_id = 0;
    int32_t seqno = 0;
    TL::ObjectPtr body;
};

// msg_container, written and read by the client itself: its body needs the message layer's
// logging and per-item recovery, which the generic object reader does not do.
class MsgContainer : public TL::IObject {
public:
    std::vector<ContainerMessage> messages;

    void WriteTL(TL::Writer& writer) const override;
    const TL::ClassInfo& GetClassInfo() const override { return Info; }
    static constexpr TL::ClassInfo Info{"MsgContainer", MsgContainerCtor, nullptr, false, TL::NullCtor};
};

// What ReadRpcResult read: only a record, the request was completed already.
class RpcResult : public TL::IObject {
public:
    int64_t req_msg_id = 0;
    TL::Value result;

    void WriteTL(TL::Writer& writer) const override;
    const TL::ClassInfo& GetClassInfo() const override { return Info; }
    static constexpr TL::ClassInfo Info{"RpcResult", RpcResultCtor, nullptr, false, TL::NullCtor};
};

// Serialization.WriteTLMessages: the body of a container after its constructor number.
void WriteTLMessages(TL::Writer& writer, const std::vector<ContainerMessage>& messages);

// Left-aligned in `width` characters, never cut.
inline std::string Pad(std::string_view text, size_t width) {
    return fmt::format("{:<{}}", text, width);
}

// A class name without its namespace ("Methods::Ping" is "Ping"), as log lines show it.
std::string ShortTypeName(const TL::IObject* object);
// The class name of an object, "" for none.
std::string TypeNameOf(const TL::IObject* object);
// The name of what a value holds, as log lines and failures show it.
std::string ValueTypeName(const TL::Value& value);

} // namespace Internal
} // namespace Halyard
