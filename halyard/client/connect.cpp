// Connection establishment: endpoint choice with fallbacks, obfuscation, key creation and
// initConnection.

#include "halyard/client/dc_options.h"
#include "halyard/client/internal.h"
#include "halyard/client/update_feed.h"
#include "halyard/crypto/auth_key_exchange.h"
#include "halyard/crypto/obfuscation.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

constexpr int32_t CurrentLayer = 203;
constexpr const char* KeyExchangeStep = "The key exchange";

// The name a socket failure is reported under.
std::string SocketErrorName(const boost::system::error_code& ec) {
    namespace e = boost::asio::error;
    if (ec == e::connection_refused)
        return "ConnectionRefused";
    if (ec == e::timed_out)
        return "TimedOut";
    if (ec == e::host_unreachable)
        return "HostUnreachable";
    if (ec == e::network_unreachable)
        return "NetworkUnreachable";
    if (ec == e::connection_reset)
        return "ConnectionReset";
    if (ec == e::connection_aborted)
        return "ConnectionAborted";
    if (ec == e::address_in_use)
        return "AddressAlreadyInUse";
    if (ec == e::host_not_found || ec == e::host_not_found_try_again)
        return "HostNotFound";
    if (ec == e::operation_aborted)
        return "OperationAborted";
    return "SocketError";
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    return Wire::EndpointText(endpoint.address().to_string(), endpoint.port());
}

} // namespace

namespace Internal {

void ThrowIfReset(const Connection& connection, TcpConnection* opened) {
    if (!connection.IsCancelled())
        return;
    if (opened)
        opened->Close();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

} // namespace Internal

namespace {

boost::asio::ip::tcp::endpoint ToEndpoint(const Wire::ServerAddress& address) {
    return {boost::asio::ip::make_address(address.address), address.port};
}

} // namespace

awaitable<void> Client::ConnectAsync() {
    if (!state_->connectTask) {
        state_->connectedOnce = true;
        state_->connectTask.emplace();
        Spawn(RunConnectAsync(*state_->connectTask));
    }
    Completion<void> task = *state_->connectTask;
    co_await task.Wait();
}

awaitable<void> Client::RunConnectAsync(Completion<void> done) {
    std::exception_ptr failure;
    // A set-up that got no answer, or a garbled one, is tried again on a new connection, as a
    // broken connection is: within the reconnection cycle and after its delay.
    WaitScope scope = state_->callScope;
    std::vector<std::string> reasons;
    int attempts = 0;
    for (;;) {
        failure = nullptr;
        try {
            co_await DoConnectAsync();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure || (state_->connectTask && !(*state_->connectTask == done)))
            break;
        std::string reason;
        try {
            std::rethrow_exception(failure);
        } catch (const SetUpStepFailure& e) {
            reason = e.what();
        } catch (...) {
        }
        if (reason.empty())
            break;
        ++attempts;
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
            reasons.push_back(reason);
        if (attempts >= std::max(ReconnectCycle, 1)) {
            failure = std::make_exception_ptr(SetUpFailure(reasons, attempts));
            break;
        }
        Logf(3, "{}>{}: setting up a new connection", LogTag(), reason);
        DropFailedSetUp(failure);
        try {
            co_await scope.Bound(DelayAsync(ReconnectDelay));
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        if (!state_->connectTask || !(*state_->connectTask == done))
            break; // a reset took the connect; its waiters learnt it from the reset
    }
    // A recovery that replaced the connection under this set-up started its own, which is the one
    // that counts: this one's callers get its outcome.
    if (failure && state_->connectTask && !(*state_->connectTask == done)) {
        Completion<void> successor = *state_->connectTask;
        try {
            co_await successor.Wait();
            failure = nullptr;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure && Replacing() && state_->connectTask && *state_->connectTask == done)
        state_->connectedUnder = state_->replacement;
    if (failure)
        done.TrySetException(failure);
    else {
        done.TrySetResult();
        if (state_->updateFeed && IsMainDC())
            state_->updateFeed->OnConnected();
    }
    // Senders waiting for a bound temporary key learn how the connect ended.
    TemporaryKeyChanged();
}

ConnectionSetUpError Client::SetUpFailure(const std::vector<std::string>& reasons, int connections) const {
    std::string text;
    for (const auto& reason : reasons)
        text += (text.empty() ? "" : "; ") + reason;
    // No cause: the reasons are all in the message, and a failure line that adds causes would repeat them.
    return ConnectionSetUpError(
        fmt::format("{} on {} connection{}", text, connections, connections == 1 ? "" : "s"), connections);
}

void Client::DropFailedSetUp(std::exception_ptr failure) {
    std::shared_ptr<Connection> failed =
        std::exchange(state_->connection, std::make_shared<Connection>(state_->connection->HasStream()));
    failed->Cancel();
    if (auto bare = std::exchange(state_->messages->bareRequest, nullptr))
        if (auto it = state_->messages->pendingRequests.find(bare->msgId);
            it != state_->messages->pendingRequests.end() && it->second == bare)
            state_->messages->pendingRequests.erase(it);
    // Calls that went out on the failed connection go again on the next one.
    EndPendingRequests(std::make_shared<ReactorError>(std::move(failure)));
}

awaitable<void> Client::DoConnectAsync() {
    // A reset while this connect runs puts another connection in place: this one only ever
    // touches its own.
    std::shared_ptr<Connection> connection = state_->connection;
    connection->BeginConnect();
    int dcNumber = state_->dcSession->DataCenter ? state_->dcSession->DataCenter->id : 2;
    if (ProxyUrl)
        co_await ConnectProxyAsync(connection, dcNumber);
    else if (HttpClient) {
        LogText(2, "Using HTTP Mode");
        connection->UseCodec(FrameCodec(FrameCodec::Kind::Http));
        state_->reactorTask.emplace();
        state_->reactorTask->TrySetResult();
    } else
        co_await ConnectDirectAsync(connection);

    if (state_->dcSession->Salts)
        state_->dcSession->Salts->erase(TL::MaxDateTime);

    if (connection->HasStream()) {
        co_await connection->StartAsync(dcNumber);
        state_->reactorTask.emplace();
        Spawn(RunReactorAsync(connection, *state_->reactorTask));
    }
    connection->SendLock().Release();

    try {
        if (state_->dcSession->AuthKeyId == 0)
            co_await SetUpStepAsync(CreateAuthorizationKeyAsync(), KeyExchangeStep);
        // temp_key.cpp: with perfect forward secrecy, nothing goes under the permanent key itself.
        if (TemporaryKeys)
            co_await SetUpStepAsync(SetUpTemporaryKeyAsync(), KeyExchangeStep);
        if (connection->HasStream())
            KeepAlive(connection);
        if (state_->dcSession->Layer != 0 && state_->dcSession->Layer != CurrentLayer)
            state_->dcSession->Renew();
        co_await SetUpStepAsync(InitConnection(true), "initConnection");
        if (!state_->dcSession->DataCenter)
            ChooseDataCenter(connection->Endpoint());
        if (state_->session->MainDC == 0)
            state_->session->MainDC = state_->config->this_dc;
    } catch (...) {
        if (state_->reactorTask)
            SaveSession();
        throw;
    }
    if (state_->reactorTask)
        SaveSession();
    if (TemporaryKeys)
        ScheduleTemporaryKeyRenewal(connection);
    Logf(2, "Connected to {} {}... {}", state_->config->test_mode ? "Test DC" : "DC", state_->config->this_dc,
         DescribeConfigFlags());
}

awaitable<void> Client::SetUpStepAsync(awaitable<void> step, const char* name) {
    std::shared_ptr<Connection> connection = state_->connection;
    bool expired = false;
    std::string checkFailed;
    std::exception_ptr cause;
    try {
        co_await WithTimeout(std::move(step), SetUpTimeout);
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::timed_out)
            throw;
        expired = true;
    } catch (const RpcException&) {
        throw; // the server's own answer, which another connection would get as well
    } catch (const Encryption::UnknownServerKeysError&) {
        throw;
    } catch (const ObjectDisposedError&) {
        throw;
    } catch (const std::exception& e) {
        // The exchange's checks failing on what arrived, or its answer not even reading as one
        // (a garbled length, an unknown constructor): bytes garbled on the way, most likely.
        if (connection->IsCancelled() || std::string_view(name) != KeyExchangeStep)
            throw;
        checkFailed = e.what();
        cause = std::current_exception();
    }
    // A peer that does not answer, or garbles its answers, is not talked to any further.
    if (!checkFailed.empty()) {
        connection->Cancel();
        throw SetUpStepFailure(
            fmt::format("The data centre's answer to the key exchange failed its check ({})", checkFailed),
            cause);
    }
    if (!expired)
        co_return;
    connection->Cancel();
    throw SetUpStepFailure(fmt::format("{} got no answer within {:g} s", name,
                                       std::chrono::duration<double>(SetUpTimeout).count()));
}

// The header keeps the data centre's number chosen before any fallback.
awaitable<void> Client::ConnectDirectAsync(std::shared_ptr<Connection> connection) {
    int defaultDc = 0;
    std::optional<boost::asio::ip::tcp::endpoint> endpoint = state_->dcSession->EndPoint();
    if (!endpoint) {
        auto address = Wire::ParseServerAddress(Config("server_address"));
        defaultDc = address.dcId;
        endpoint = ToEndpoint(address);
    }
    Logf(2, "Connecting to {}...", EndpointText(*endpoint));
    std::unique_ptr<TcpConnection> tcp;
    std::exception_ptr firstFailure;
    try {
        tcp = co_await TcpHandler(endpoint->address().to_string(), endpoint->port());
    } catch (const boost::system::system_error& e) {
        ThrowIfReset(*connection, nullptr);
        Logf(4, "SocketException {} ({}): {}", SocketErrorName(e.code()), e.code().value(),
             e.code().message());
        if (!state_->dcSession->DataCenter)
            throw;
        firstFailure = std::current_exception();
    }
    ThrowIfReset(*connection, tcp.get());
    if (!tcp) {
        std::set<boost::asio::ip::tcp::endpoint> tried{*endpoint};
        if (state_->session->DcOptions) {
            for (const auto& option : GetDcOptions(*state_->session, state_->dcSession->DataCenter->id,
                                                   FlagsOf(*state_->dcSession->DataCenter))) {
                boost::asio::ip::tcp::endpoint candidate(boost::asio::ip::make_address(option->ip_address),
                                                         static_cast<uint16_t>(option->port));
                if (!tried.insert(candidate).second)
                    continue;
                Logf(2, "Connecting to {}...", EndpointText(candidate));
                try {
                    tcp = co_await TcpHandler(candidate.address().to_string(), candidate.port());
                } catch (const boost::system::system_error&) {
                    ThrowIfReset(*connection, nullptr);
                    continue;
                }
                ThrowIfReset(*connection, tcp.get());
                state_->dcSession->DataCenter = option;
                endpoint = candidate;
                break;
            }
        }
        if (!tcp) {
            auto address = Wire::ParseServerAddress(Config("server_address"));
            defaultDc = address.dcId;
            auto fallback = ToEndpoint(address);
            if (tried.count(fallback))
                std::rethrow_exception(firstFailure);
            state_->dcSession->Owner = nullptr;
            std::shared_ptr<DCSession> chosen;
            for (auto& [number, candidate] : state_->session->DCSessions)
                if (candidate->EndPoint() == fallback) {
                    chosen = candidate;
                    break;
                }
            if (!chosen && defaultDc != 0) {
                auto it = state_->session->DCSessions.find(defaultDc);
                if (it != state_->session->DCSessions.end())
                    chosen = it->second;
            }
            if (!chosen)
                chosen = std::make_shared<DCSession>();
            state_->dcSession = chosen;
            state_->dcSession->Owner = this;
            state_->dcSession->DataCenter.reset();
            endpoint = fallback;
            Logf(2, "Connecting to {}...", EndpointText(fallback));
            tcp = co_await TcpHandler(fallback.address().to_string(), fallback.port());
            ThrowIfReset(*connection, tcp.get());
        }
    }
    std::shared_ptr<TcpConnection> opened(std::move(tcp));
    connection->Attach(opened, opened, endpoint);
}

awaitable<void> Client::CreateAuthorizationKeyAsync() {
    Encryption::AuthKeyExchangeDc dc;
    // Each client's own keys, so that clients of one process can serve data centres with different ones.
    dc.serverKeys = Encryption::ServerKeys::FromSetting(Config("server_keys"));
    for (const auto& pem : state_->cdnServerKeys)
        dc.serverKeys.LoadPublicKey(pem);
    if (state_->dcSession->DataCenter) {
        dc.dataCenterId = state_->dcSession->DataCenter->id;
        dc.mediaOnly = (FlagsOf(*state_->dcSession->DataCenter) & DcMediaOnly) != 0;
    }
    dc.testMode = state_->config && state_->config->test_mode;
    std::shared_ptr<DCSession> target = state_->dcSession;
    // The corrected clock applies to the identifiers that follow, but LastMsgId is kept: with a
    // server clock behind ours, starting again from 0 would issue a smaller identifier than the
    // one just sent, which the server refuses.
    // Named, not a temporary: g++ 12 destroys the captures of a lambda temporary inside a co_await
    // expression twice.
    std::function<void(int64_t)> onOffset = [target](int64_t offset) { target->ServerTimeOffset = offset; };
    auto key = co_await Encryption::CreateAuthorizationKey(*this, dc, onOffset);
    target->AuthKey = key.authKey;
    target->AuthKeyId = key.authKeyId;
    target->Salt = key.salt;
    target->OldSalt = key.salt;
    target->ServerTimeOffset = key.serverTimeOffset;
}

awaitable<void> Client::InitConnection(bool setUp) {
    auto json = nlohmann::json::parse(Config("init_params"));
    auto init = std::make_shared<TL::Methods::InitConnection<std::shared_ptr<TL::Config>>>();
    init->flags = 2;
    init->api_id = state_->session->ApiId;
    init->device_model = Config("device_model");
    init->system_version = Config("system_version");
    init->app_version = Config("app_version");
    init->system_lang_code = Config("system_lang_code");
    init->lang_pack = Config("lang_pack");
    init->lang_code = Config("lang_code");
    init->params = TL::JSONValue::FromJsonElement(json);
    init->query = std::make_shared<TL::Methods::Help_GetConfig>();
    auto withLayer = std::make_shared<TL::Methods::InvokeWithLayer<std::shared_ptr<TL::Config>>>();
    withLayer->layer = CurrentLayer;
    withLayer->query = init;
    state_->config = TL::ValueAs<std::shared_ptr<TL::Config>>(co_await InvokeAsync(withLayer, setUp));
    state_->dcSession->Layer = CurrentLayer;
    state_->session->DcOptions = state_->config->dc_options;
}

void Client::ChooseDataCenter(const std::optional<boost::asio::ip::tcp::endpoint>& connectedEndpoint) {
    std::string address = connectedEndpoint ? connectedEndpoint->address().to_string() : std::string();
    int port = connectedEndpoint ? connectedEndpoint->port() : -1;
    uint32_t wantedFlags = connectedEndpoint && connectedEndpoint->address().is_v6() ? DcIpv6 : 0;
    std::vector<std::shared_ptr<TL::DcOption>> candidates;
    if (state_->session->DcOptions)
        for (const auto& option : *state_->session->DcOptions)
            if (option->id == state_->config->this_dc)
                candidates.push_back(option);
    if (candidates.empty())
        throw std::out_of_range("Sequence contains no elements");
    auto rank = [&](const std::shared_ptr<TL::DcOption>& o) {
        return std::tuple(connectedEndpoint && o->ip_address == address, connectedEndpoint && o->port == port,
                          FlagsOf(*o) == wantedFlags);
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const auto& a, const auto& b) { return rank(a) > rank(b); });
    state_->dcSession->DataCenter = candidates.front();
    state_->session->DCSessions[state_->config->this_dc] = state_->dcSession;
}

std::string Client::DescribeConfigFlags() const {
    static const std::pair<uint32_t, const char*> names[] = {
        {1u << 0, "has_tmp_sessions"},     {1u << 2, "has_suggested_lang_code"},
        {1u << 3, "default_p2p_contacts"}, {1u << 4, "preload_featured_stickers"},
        {1u << 6, "revoke_pm_inbox"},      {1u << 7, "has_autoupdate_url_prefix"},
        {1u << 8, "blocked_mode"},         {1u << 12, "has_static_maps_provider"},
        {1u << 14, "force_try_ipv6"},
    };
    uint32_t flags = uint32_t(state_->config->flags) & ~0x00018E00u;
    std::string text;
    uint32_t named = 0;
    for (const auto& [bit, name] : names)
        if (flags & bit) {
            if (!text.empty())
                text += ", ";
            text += name;
            named |= bit;
        }
    // A flags value with bits that have no name is shown as its number, as a flags enumeration is.
    if (flags == 0 || named != flags)
        return std::to_string(flags);
    return text;
}

} // namespace Halyard
