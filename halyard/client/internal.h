#pragma once
// Pieces shared by the client's source files and its tests; not part of the public interface.

#include "halyard/client/client.h"
#include "halyard/client/client_state.h"
#include "halyard/client/connection.h"
#include "halyard/client/dc_options.h"
#include "halyard/client/message_layer.h"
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

struct Client::Shared {
    // Secondary clients belong to the main client; a disposed one stays here until the main
    // client goes, since its last coroutines may still be unwinding.
    std::vector<std::unique_ptr<Client>> secondaryClients;
    // Serialises connecting and authorising secondary clients.
    AsyncSemaphore secondaryLock{1};
};

namespace Internal {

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

// A permit taken from a semaphore, given back when its scope ends, however it ends; it can move
// into the task that finishes the work.
class [[nodiscard]] Permit {
public:
    Permit() = default;
    explicit Permit(AsyncSemaphore& semaphore) : semaphore_(&semaphore) {}
    // Keeps a shared semaphore alive for as long as the permit is held.
    explicit Permit(std::shared_ptr<AsyncSemaphore> semaphore)
        : semaphore_(semaphore.get()), keep_(std::move(semaphore)) {}
    Permit(Permit&& other) noexcept
        : semaphore_(std::exchange(other.semaphore_, nullptr)), keep_(std::move(other.keep_)) {}
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            Release();
            semaphore_ = std::exchange(other.semaphore_, nullptr);
            keep_ = std::move(other.keep_);
        }
        return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Release(); }

    void Release() {
        if (auto* semaphore = std::exchange(semaphore_, nullptr))
            semaphore->Release();
        keep_.reset();
    }

private:
    AsyncSemaphore* semaphore_ = nullptr;
    std::shared_ptr<AsyncSemaphore> keep_;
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
