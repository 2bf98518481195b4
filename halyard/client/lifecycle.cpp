// Construction, settings, keep-alive, reset, disposal and the delivery of update events.

#include "halyard/client/dc_options.h"
#include "halyard/client/internal.h"
#include "halyard/client/task_group.h"
#include "halyard/client/update_feed.h"
#include "halyard/crypto/hash.h"
#include "halyard/crypto/obfuscation.h"
#include "halyard/crypto/seal_pool.h"
#include "halyard/session/session_store.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include <cxxabi.h>
#include <sys/utsname.h>

namespace Halyard {

using boost::asio::awaitable;

namespace Internal {

std::string ShortTypeName(const TL::IObject* object) {
    if (!object)
        return "";
    std::string_view name = object->TypeName();
    size_t colons = name.rfind("::");
    return std::string(colons == std::string_view::npos ? name : name.substr(colons + 2));
}

std::string ValueTypeName(const TL::Value& value) {
    if (auto object = value.Object())
        return ShortTypeName(object.get());
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "";
            else if constexpr (std::is_same_v<T, TL::ObjectPtr>)
                return "";
            else if constexpr (std::is_same_v<T, bool>)
                return "Boolean";
            else if constexpr (std::is_same_v<T, TL::ValueList>)
                return "Object[]";
            else if constexpr (std::is_same_v<T, TL::ObjectDictionary>)
                return "Dictionary";
            else if constexpr (std::is_same_v<T, std::string>)
                return "String";
            else if constexpr (std::is_same_v<T, TL::Bytes>)
                return "Byte[]";
            else if constexpr (std::is_same_v<T, int32_t>)
                return "Int32";
            else if constexpr (std::is_same_v<T, int64_t>)
                return "Int64";
            else
                return "Value";
        },
        value.V);
}

std::string FullDescription(const std::exception_ptr& error) {
    std::string type = "Exception";
    try {
        std::rethrow_exception(error);
    } catch (const ConnectionClosedError&) {
        // An internal type, and the narrower types below: named as the public type they were
        // logged as before they had their own, so the log lines read as they always did.
        type = "Halyard::HalyardException";
    } catch (const TransportError&) {
        type = "Halyard::RpcException";
    } catch (const BadMsgError&) {
        type = "Halyard::HalyardException";
    } catch (const std::exception& e) {
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        if (name) {
            type = name;
            std::free(name);
        }
    } catch (...) {
    }
    return type + ": " + DescribeException(error);
}

} // namespace Internal

using namespace Internal;

namespace {

std::string LibraryVersion() {
#ifdef HALYARD_LIBRARY_VERSION
    return HALYARD_LIBRARY_VERSION;
#else
    return "0.0.0+unknown";
#endif
}

std::string RuntimeDescription() {
    struct utsname info {};
    if (uname(&info) != 0)
        return "an unknown platform";
    return fmt::format("{} {} {} (g++ {}.{})", info.sysname, info.release, info.machine, __GNUC__,
                       __GNUC_MINOR__);
}

} // namespace

void ReactorError::WriteTL(TL::Writer&) const {
    throw NotImplementedError("ReactorError is never sent");
}

Client::State::State(boost::asio::any_io_executor executor, std::shared_ptr<Shared> shared)
    : executor(std::move(executor)), shared(std::move(shared)), connection(std::make_shared<Connection>()),
      random(std::random_device{}()), sendSha(std::make_unique<Sha256>()),
      tasks(std::make_unique<TaskGroup>(this->executor)) {}

Client::State::~State() = default;

Client::Client(boost::asio::any_io_executor executor, ConfigCallback config,
               std::unique_ptr<ISessionStream> sessionStore)
    : state_(std::make_unique<State>(std::move(executor), std::make_shared<Shared>())) {
    state_->messages = std::make_unique<MessageLayer>(state_->dcSession, [this] { return LogTag(); });
    state_->configCallback = config ? std::move(config) : ConfigCallback(DefaultConfigOrAsk);
    ClientSession opened = OpenClientSession(state_->configCallback, std::move(sessionStore));
    state_->session = std::move(opened.Session);
    state_->dcSession = std::move(opened.DcSession);
    state_->apiHash = std::move(opened.ApiHash);
    state_->dcSession->Owner = this;
    state_->mainClient = true;
    Logf(1, "HalyardClient {} running under {}", LibraryVersion(), RuntimeDescription());
}

Client::Client(Client& other, std::shared_ptr<DCSession> dcSession)
    : state_(std::make_unique<State>(other.state_->executor, other.state_->shared)) {
    state_->session = other.state_->session;
    state_->dcSession = std::move(dcSession);
    state_->configCallback = other.state_->configCallback;
    state_->apiHash = other.state_->apiHash;
    state_->config = other.state_->config;
    state_->messages = std::make_unique<MessageLayer>(state_->dcSession, [this] { return LogTag(); });
    static_cast<ClientSettings&>(*this) = other;
    TcpHandler = other.TcpHandler;
    ProxyUrl = other.ProxyUrl;
    state_->dcSession->Owner = this;
}

Client::~Client() {
    state_->connection->Cancel();
    state_->tasks->CancelAll();
    // The secondary clients share what they are kept in; the main client lets them go.
    if (state_->mainClient) {
        auto secondaries = std::move(state_->shared->secondaryClients);
        state_->shared->secondaryClients.clear();
        secondaries.clear();
    }
    if (state_->dcSession && state_->dcSession->Owner == this)
        state_->dcSession->Owner = nullptr;
}

boost::asio::any_io_executor Client::GetExecutor() const {
    return state_->executor;
}

Session& Client::GetSession() const {
    return *state_->session;
}

const std::shared_ptr<DCSession>& Client::CurrentDcSession() const {
    return state_->dcSession;
}

const std::shared_ptr<TL::Config>& Client::LastConfig() const {
    return state_->config;
}

const std::shared_ptr<TL::User>& Client::CurrentUser() const {
    return state_->user;
}

int Client::ReconnectionCounter() const {
    return state_->reconnectCounter;
}

bool Client::Replacing() const {
    return !state_->replacement.expired();
}

std::string Client::Config(const std::string& key) const {
    return Halyard::Config(state_->configCallback, key);
}

std::string Client::LogTag() const {
    // The media side of a data centre is told apart from its main connection, as GetClientForDC
    // names it.
    bool media =
        state_->dcSession->DataCenter && (FlagsOf(*state_->dcSession->DataCenter) & DcMediaOnly) != 0;
    return fmt::format("{}{}", media ? "-" : "", state_->dcSession->DcID());
}

bool Client::IsMainDC() const {
    return Halyard::IsMainDC(*state_->session, state_->dcSession.get());
}

size_t Client::PendingRequestCount() const {
    return state_->messages->pendingRequests.size();
}

size_t Client::PendingAckCount() const {
    return state_->messages->pendingAcks.size();
}

bool Client::Disconnected() const {
    return state_->connection->Disconnected();
}

void Client::Spawn(awaitable<void> task) {
    state_->tasks->Spawn(std::move(task));
}

void Client::SaveSession() {
    state_->session->Save();
}

void Client::KeepAlive(const std::shared_ptr<Connection>& connection) {
    Connection::KeepAliveSettings settings;
    settings.interval = [this] { return KeepAliveInterval; };
    settings.invoke = [this](TL::MethodPtr ping) { return Invoke(std::move(ping)); };
    settings.logTag = [this] { return LogTag(); };
    settings.firstPingId = std::uniform_int_distribution<int32_t>(0, INT32_MAX)(state_->random);
    Spawn(connection->KeepAliveAsync(std::move(settings)));

    Connection::ProbeSettings probe;
    probe.after = [this] { return ProbeAfter; };
    probe.timeout = [this] { return ProbeTimeout; };
    probe.oldestWaitingSince = [this] { return state_->messages->OldestCallSentAt(); };
    probe.ping = [this] {
        auto ping = std::make_shared<TL::Methods::Ping>();
        ping->ping_id = Helpers::RandomLong();
        return TL::MethodPtr(ping);
    };
    probe.invoke = [this](TL::MethodPtr ping) { return Invoke(std::move(ping)); };
    probe.logTag = [this] { return LogTag(); };
    Spawn(connection->ProbeAsync(std::move(probe)));
}

bool Client::ReplacementConnected() const {
    std::shared_ptr<void> held = state_->replacement.lock();
    return held && held == state_->connectedUnder.lock();
}

std::shared_ptr<void> Client::BeginReplacement() {
    std::shared_ptr<void> held = state_->replacement.lock();
    if (!held) {
        held = std::make_shared<bool>(true);
        state_->replacement = held;
    }
    return held;
}

awaitable<void> Client::ResetAsync(bool resetUser, bool resetSessions) {
    // The program's own reset: the calls in flight end, whatever they wait for, and none is sent
    // again, since the server may already have acted on them; no recovery under way follows up.
    auto aborted =
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    EndCallWaits(aborted, true);
    co_await ResetAsync(resetUser, resetSessions, false, aborted);
}

void Client::EndCallWaits(std::exception_ptr reason, bool renew) {
    state_->callScope.End(reason);
    if (renew)
        state_->callScope = WaitScope();
    if (state_->parallelTransfers)
        state_->parallelTransfers->FailAll(reason);
}

std::shared_ptr<AsyncSemaphore> Client::Transfers() {
    if (!state_->parallelTransfers)
        state_->parallelTransfers =
            std::make_shared<AsyncSemaphore>(static_cast<size_t>(std::max(1, ParallelTransfers)));
    return state_->parallelTransfers;
}

awaitable<void> Client::ResetAsync(bool resetUser, bool resetSessions, bool byReactor,
                                   std::exception_ptr ending) {
    // Only a connection that is up takes them; otherwise (and when the reactor resets, holding
    // the send lock) they wait for the next one.
    bool connected =
        state_->connectTask && state_->connectTask->IsCompleted() && !state_->connectTask->Failure();
    if (!HttpClient && !byReactor && connected) {
        if (auto acks = std::dynamic_pointer_cast<TL::MsgsAck>(state_->messages->TakeAcks())) {
            try {
                co_await WithTimeout(SendAsync(acks, false), std::chrono::seconds(1));
            } catch (...) {
                state_->messages->pendingAcks.insert(state_->messages->pendingAcks.begin(),
                                                     acks->msg_ids.begin(), acks->msg_ids.end());
            }
        }
    }
    // A replacement past its connect (importing the authorization on it, say) makes no other one:
    // what waits on this connection would wait for ever.
    bool followedUp = byReactor || (Replacing() && !(connected && ReplacementConnected()));
    std::exception_ptr failure =
        ending ? ending
               : std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    // A connect this reset cancels cannot succeed: its waiters end with the reset, unless the reactor
    // resets under it, whose recovery makes the connect they then wait for.
    if (state_->connectTask && (!byReactor || ending))
        state_->connectTask->TrySetException(failure);
    // Nobody replaces this connection: the calls waiting on it end now rather than never.
    if (!followedUp || ending)
        EndPendingRequests(failure);
    // The connection is taken down before the first suspension: a call made meanwhile must find
    // the client reset (and connect again), not a closed lock on a connection still recorded. The
    // new one reports Disconnected until it connects, which GetClientForDC reads.
    std::shared_ptr<Connection> old =
        std::exchange(state_->connection, std::make_shared<Connection>(state_->connection->HasStream()));
    old->Cancel();
    std::optional<Completion<void>> oldReactor = state_->reactorTask;
    if (resetSessions)
        state_->reactorTask.reset();
    else {
        state_->reactorTask.emplace();
        state_->reactorTask->TrySetResult();
    }
    state_->connectTask.reset();
    state_->messages->bareRequest.reset();
    if (oldReactor && !oldReactor->IsCompleted() && !byReactor) {
        try {
            co_await WithTimeout(oldReactor->Wait(), std::chrono::seconds(1));
        } catch (...) {
        }
    }
    if (resetSessions) {
        // A copy: disposing a client may change the table.
        std::vector<std::shared_ptr<DCSession>> dcSessions;
        for (auto& [number, dcSession] : state_->session->DCSessions)
            dcSessions.push_back(dcSession);
        for (auto& dcSession : dcSessions) {
            Client* owner = dcSession->Owner;
            if (owner && owner != this) {
                co_await owner->DisposeAsync();
                dcSession->Owner = nullptr;
            }
        }
    }
    if (resetUser) {
        state_->session->UserId = 0;
        state_->user.reset();
    }
}

awaitable<void> Client::DisposeAsync() {
    Logf(2, "{}>Disposing the client", LogTag());
    state_->disposing = true;
    if (state_->updateFeed)
        state_->updateFeed->OnDisposing();
    bool mainDc = IsMainDC();
    auto disposed = std::make_exception_ptr(ObjectDisposedError("Halyard.Client was disposed"));
    EndCallWaits(disposed, false);
    co_await ResetAsync(false, mainDc, false, disposed);
    for (auto& [msgId, rpc] : state_->messages->pendingRequests)
        rpc->completion.TrySetException(disposed);
    state_->disposed = true;
    state_->connection->SendLock().FailAll(disposed);
    // Seals still queued finish first (their senders then fail); no worker outlives the client.
    if (state_->sealPool)
        state_->sealPool->Shutdown();
    HttpClient.reset();
    if (mainDc)
        state_->session->Dispose();
    // Last, so that the client can be destroyed as soon as this returns.
    co_await state_->tasks->CancelAndWaitAsync();
}

void Client::Dispose() {
    auto* ioExecutor = state_->executor.target<boost::asio::io_context::executor_type>();
    boost::asio::io_context* io = ioExecutor ? &ioExecutor->context() : nullptr;
    // Waiting on the thread that would have to run the disposal never ends.
    if (io && io->get_executor().running_in_this_thread())
        throw HalyardException(
            "Dispose() cannot wait on the client's own executor; await DisposeAsync() there");
    auto future = boost::asio::co_spawn(state_->executor, DisposeAsync(), boost::asio::use_future);
    while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // Nobody runs a stopped context any more: the disposal runs it on this thread instead.
        if (io && io->stopped()) {
            io->restart();
            while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                if (io->run_one() == 0)
                    break;
        }
    }
    future.get();
}

void Client::RaiseUpdates(TL::ObjectPtr object) {
    if (state_->updateFeed)
        state_->updateFeed->Notice(object);
    Spawn(DeliverUpdateAsync(std::move(object)));
}

awaitable<void> Client::DeliverUpdateAsync(TL::ObjectPtr object) {
    try {
        if (object && TL::IsInstanceOf(*object, TL::UpdatesBase::Info)) {
            if (OnUpdates)
                co_await OnUpdates(object);
        } else if (OnOtherObject)
            co_await OnOtherObject(object);
    } catch (...) {
        Logf(4, "OnUpdates({}) raised {}", ShortTypeName(object.get()),
             FullDescription(std::current_exception()));
    }
}

namespace {

// The updates a request's result carries; none for a result that carries none.
std::optional<std::shared_ptr<TL::UpdatesBase>> OwnUpdatesIn(const TL::ObjectPtr& object) {
    if (!object)
        return std::nullopt;
    if (TL::IsInstanceOf(*object, TL::UpdatesBase::Info))
        return std::static_pointer_cast<TL::UpdatesBase>(object);
    if (auto payment = std::dynamic_pointer_cast<TL::Payments_PaymentResult>(object))
        return payment->updates;
    if (auto invited = std::dynamic_pointer_cast<TL::Messages_InvitedUsers>(object))
        return invited->updates;
    return std::nullopt;
}

} // namespace

void Client::CheckRaiseOwnUpdates(const TL::Value& result) {
    if (!OnOwnUpdates && !state_->updateFeed)
        return;
    auto updates = OwnUpdatesIn(result.Object());
    if (!updates)
        return;
    if (state_->updateFeed)
        state_->updateFeed->NoticeResult(*updates);
    if (OnOwnUpdates)
        RaiseOwnUpdates(std::move(*updates));
}

void Client::RaiseOwnUpdates(std::shared_ptr<TL::UpdatesBase> updates) {
    Spawn(DeliverOwnUpdateAsync(std::move(updates)));
}

awaitable<void> Client::DeliverOwnUpdateAsync(TL::ObjectPtr object) {
    try {
        if (OnOwnUpdates)
            co_await OnOwnUpdates(object);
    } catch (...) {
        Logf(4, "OnOwnUpdates({}) raised {}", ShortTypeName(object.get()),
             FullDescription(std::current_exception()));
    }
}

} // namespace Halyard
