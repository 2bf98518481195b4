// Remote calls with their retry table, unencrypted key-exchange requests, secondary data-centre
// clients and migration.

#include "halyard/client/dc_options.h"
#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

bool MatchesResult(const TL::Value& value, const TL::TypeDesc& type) {
    switch (type.Kind) {
    case TL::TypeKind::Object: {
        auto object = value.Object();
        return object && (!type.Class || TL::IsInstanceOf(*object, *type.Class));
    }
    case TL::TypeKind::Array:
        return std::holds_alternative<TL::ValueList>(value.V) || std::holds_alternative<TL::Bytes>(value.V);
    case TL::TypeKind::Bool:
        return std::holds_alternative<bool>(value.V);
    default:
        return !value.Object();
    }
}

// What a request of a set-up whose connection was replaced fails with.
std::exception_ptr ConnectionReplaced(const ReactorError& error) {
    if (error.Exception)
        return error.Exception;
    return std::make_exception_ptr(HalyardException("The connection was replaced"));
}

} // namespace

TL::MethodPtr Client::WrapForDc(TL::MethodPtr request) const {
    if (!state_->dcSession->NoUpdates)
        return request;
    if (std::dynamic_pointer_cast<TL::Methods::Ping>(request) ||
        std::dynamic_pointer_cast<TL::Methods::PingDelayDisconnect>(request) ||
        std::dynamic_pointer_cast<TL::Methods::GetFutureSalts>(request))
        return request;
    auto wrapped = std::make_shared<TL::Methods::InvokeWithoutUpdates<TL::Value>>();
    wrapped->query = request;
    return wrapped;
}

awaitable<TL::Value> Client::Invoke(TL::MethodPtr request) {
    return InvokeAsync(std::move(request), false);
}

awaitable<TL::Value> Client::InvokeAsync(TL::MethodPtr request, bool setUp) {
    // Every wait below ends with the client (a reset, a disposal). After each one, the scope is
    // asked before anything of the client is touched: a disposed client may be gone already.
    WaitScope scope = state_->callScope;
    scope.ThrowIfEnded();
    request = WrapForDc(std::move(request));
    TL::TypeDesc resultType = request->ResultType();
    bool timeoutRetried = false;
    for (;;) {
        // A client that was reset, or whose reactor gave up, connects again for its next call; a
        // recovery or migration under way makes the connection itself.
        if (!setUp && state_->connectedOnce && !state_->connectTask && !Replacing() && !state_->disposing) {
            co_await ConnectAsync();
            scope.ThrowIfEnded();
        }
        auto rpc = std::make_shared<Rpc>();
        rpc->resultType = resultType;
        rpc->setUp = setUp;
        std::exception_ptr sendFailure;
        bool abortedByReset = false;
        try {
            co_await SendAsync(request, true, rpc);
        } catch (const boost::system::system_error& e) {
            sendFailure = std::current_exception();
            abortedByReset = e.code() == boost::asio::error::operation_aborted;
        }
        scope.ThrowIfEnded();
        if (sendFailure) {
            // A write on a connection that broke, or a wait for the send lock ended by the reset
            // of a recovery or migration: the request is still pending, and whoever replaces the
            // connection answers it (a ReactorError sends it again). A reset nobody follows up on,
            // and a failed HTTP exchange (no reactor watches it), leave the failure to the caller.
            bool answered = rpc->completion.IsCompleted();
            if (state_->disposed || HttpClient || (!answered && abortedByReset && !Replacing())) {
                state_->messages->ErasePendingRequest(rpc);
                std::rethrow_exception(sendFailure);
            }
        }
        if (HttpClient)
            while (!rpc->completion.IsCompleted()) {
                co_await HttpWaitAsync(HttpWaitSetting);
                scope.ThrowIfEnded();
            }
        TL::Value result;
        try {
            result = co_await rpc->completion.Wait();
        } catch (...) {
            // A wait given up (a deadline, a cancelled task) leaves no request behind to answer,
            // and its answer, should it still come, is dropped; one the client's end ended left
            // nothing either.
            if (!scope.Ended() && state_->messages->ErasePendingRequest(rpc))
                state_->messages->Abandon(rpc->msgId);
            throw;
        }
        scope.ThrowIfEnded();
        if (result.IsNull())
            co_return TL::Value{};
        auto object = result.Object();
        if (auto error = std::dynamic_pointer_cast<TL::RpcError>(object)) {
            const RpcException failure = Wire::MakeRpcException(error->error_code, error->error_message);
            // Only the main client moves: a secondary client's data centre was chosen by its
            // caller, and moving it would make the session's main data centre a media one.
            if (auto dc = failure.MigrateDc(); dc && !failure.Is("FILE_MIGRATE_X") && state_->mainClient) {
                co_await MigrateToDC(*dc);
                scope.ThrowIfEnded();
                continue;
            }
            if (auto wait = failure.FloodWait(); wait && wait->count() <= FloodWaitLimit) {
                co_await scope.Bound(DelayAsync(std::max(*wait, std::chrono::seconds(1))));
                continue;
            }
            if (failure.ErrorCode == -503 && !timeoutRetried) {
                timeoutRetried = true;
                continue;
            }
            if (failure.ErrorCode == 400 && failure.Is("CONNECTION_NOT_INITED")) {
                co_await InitConnection();
                scope.ThrowIfEnded();
                SaveSession();
                continue;
            }
            if (failure.ErrorCode == 500 && failure.Is("AUTH_RESTART")) {
                state_->session->UserId = 0;
                state_->user.reset();
                SaveSession();
            }
            throw failure;
        }
        if (auto broken = std::dynamic_pointer_cast<ReactorError>(object)) {
            // Whoever replaced the connection set the new one up; this set-up's request going
            // again would set it up a second time.
            if (setUp)
                std::rethrow_exception(ConnectionReplaced(*broken));
            continue;
        }
        if (MatchesResult(result, resultType))
            co_return result;
        throw HalyardException(ShortTypeName(request.get()) + " call got a result of type " +
                               ValueTypeName(result) + " instead of " + resultType.Name());
    }
}

awaitable<TL::Value> Client::InvokeBare(TL::MethodPtr request) {
    if (state_->messages->bareRequest)
        throw HalyardException("A bare request is already undergoing");
    for (;;) {
        auto rpc = std::make_shared<Rpc>();
        rpc->resultType = request->ResultType();
        state_->messages->bareRequest = rpc;
        co_await SendAsync(request, false, rpc);
        TL::Value result = co_await rpc->completion.Wait();
        // Only a connection set-up exchanges a key, and the set-up of the connection that replaced
        // this one's made its own.
        if (auto broken = std::dynamic_pointer_cast<ReactorError>(result.Object()))
            std::rethrow_exception(ConnectionReplaced(*broken));
        co_return result;
    }
}

awaitable<std::shared_ptr<TL::Auth_ExportedAuthorization>> Client::ExportAuthorizationAsync(int dcId) {
    auto request = std::make_shared<TL::Methods::Auth_ExportAuthorization>();
    request->dc_id = std::abs(dcId);
    co_return TL::ValueAs<std::shared_ptr<TL::Auth_ExportedAuthorization>>(co_await Invoke(request));
}

awaitable<void> Client::ImportAuthorizationAsync(Client& on, const TL::Auth_ExportedAuthorization& exported,
                                                 DCSession& target) {
    auto request = std::make_shared<TL::Methods::Auth_ImportAuthorization>();
    request->id = exported.id;
    request->bytes = exported.bytes;
    TL::Value answer = co_await on.Invoke(TL::MethodPtr(request));
    auto authorization = std::dynamic_pointer_cast<TL::Auth_Authorization>(answer.Object());
    auto user = authorization ? std::dynamic_pointer_cast<TL::User>(authorization->user) : nullptr;
    if (!user)
        throw HalyardException("Failed to get Authorization: " + ValueTypeName(answer));
    target.UserId = user->id;
    SaveSession();
}

awaitable<Client*> Client::GetClientForDC(int dcId, bool connect) {
    if (state_->dcSession->DataCenter && state_->dcSession->DataCenter->id == dcId)
        co_return this;
    uint32_t currentFlags = state_->dcSession->DataCenter ? FlagsOf(*state_->dcSession->DataCenter) : 0;
    uint32_t flags = dcId < 0 ? (currentFlags & DcIpv6) | DcMediaOnly : currentFlags;
    std::shared_ptr<DCSession> target = GetOrCreateDCSession(*state_->session, dcId, flags);
    SaveSession();
    if (target->Owner && target->Owner->Disconnected()) {
        Client* stale = target->Owner;
        target->Owner = nullptr;
        co_await stale->DisposeAsync();
    }
    if (!target->Owner) {
        auto created = std::make_unique<Client>(*this, target);
        state_->shared->secondaryClients.push_back(std::move(created));
    }
    Client* owner = target->Owner;
    Logf(2, "Requested connection to DC {}...", dcId);
    if (!connect)
        co_return owner;
    // The lock is shared with the other clients of the session, and kept alive by this wait.
    WaitScope scope = state_->callScope;
    std::shared_ptr<Shared> shared = state_->shared;
    co_await scope.Bound(shared->secondaryLock.AcquireAsync());
    Permit permit(shared->secondaryLock);
    std::shared_ptr<TL::Auth_ExportedAuthorization> exported;
    if (state_->session->UserId != 0 && IsMainDC() && target->UserId != state_->session->UserId &&
        target->DcID() != state_->dcSession->DcID()) {
        exported = co_await ExportAuthorizationAsync(dcId);
    }
    co_await scope.Bound(owner->ConnectAsync());
    if (exported)
        co_await ImportAuthorizationAsync(*owner, *exported, *target);
    co_return owner;
}

awaitable<void> Client::MigrateToDC(int dcId) {
    uint32_t flags = state_->dcSession->DataCenter ? FlagsOf(*state_->dcSession->DataCenter) : 0;
    std::shared_ptr<DCSession> target = GetOrCreateDCSession(*state_->session, dcId, flags);
    // The signed-in account moves along: its authorization is exported while this data centre
    // still serves it, and imported on the new one before anything else is sent there.
    std::shared_ptr<TL::Auth_ExportedAuthorization> exported;
    int64_t userId = state_->session->UserId;
    if (userId != 0 && state_->dcSession->UserId == userId && target->UserId != userId &&
        target->DcID() != state_->dcSession->DcID()) {
        exported = co_await ExportAuthorizationAsync(dcId);
    }
    // The other calls that were waiting on the old connection go out again on the new one, or
    // learn why there is none.
    Replacement how{SendAgainBecause(fmt::format("Moved to DC {}", dcId))};
    co_await ReplaceConnectionAsync(std::move(how), MoveToDcAsync(dcId, target, exported));
}

awaitable<bool> Client::MoveToDcAsync(int dcId, std::shared_ptr<DCSession> target,
                                      std::shared_ptr<TL::Auth_ExportedAuthorization> exported) {
    state_->session->MainDC = dcId;
    state_->dcSession->Owner = nullptr;
    state_->dcSession = target;
    state_->dcSession->Owner = this;
    co_await ConnectAsync();
    if (exported)
        co_await ImportAuthorizationAsync(*this, *exported, *target);
    co_return true;
}

} // namespace Halyard
