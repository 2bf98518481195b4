#pragma once
// Halyard::Client: one MTProto connection to one data centre, with the remote calls, service
// messages, reconnection, data-centre migration, bot and user sign-in and file upload built on it.
//
// Threading: a Client and everything it owns (its secondary clients, the Session) run on the one
// executor given at construction. Every public coroutine must be awaited on that executor.
// Await DisposeAsync() (or call Dispose() from outside the executor) before destroying a client
// whose executor is still running, so that no background task outlives it.

#include "halyard/client/config.h"
#include "halyard/client/update_handlers.h"
#include "halyard/session/session.h"
#include "halyard/tl/invoker.h"
#include "halyard/tl/object.h"
#include "halyard/tl/value.h"
#include "halyard/util/cancellation.h"
#include "halyard/util/errors.h"
#include "halyard/util/export.h"
#include "halyard/util/stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace HALYARD_EXPORT TL {
class Config;
class DcOption;
class User;
class UpdatesBase;
class InputFileBase;
class InputFileLocationBase;
class Auth_ExportedAuthorization;
class FutureSalts;
class Pong;
class BadServerSalt;
class MsgResendReq;
class MsgsStateReq;
class MsgDetailedInfoBase;
class DestroySessionRes;
} // namespace TL
namespace HALYARD_EXPORT TL {
namespace Methods {
class HttpWait;
class Ping;
} // namespace Methods
} // namespace TL

namespace HALYARD_EXPORT Halyard {

template <typename T> class Completion;
class AsyncSemaphore;
class Connection;
class UpdateFeed;
class FrameCodec;
struct OpenedPacket;
namespace Encryption {
class SealPool;
}

// A connected TCP client as the library sees it: a stream plus the state queries it needs.
class TcpConnection : public IStream {
public:
    // True while the socket exists and reports being connected.
    virtual bool Connected() const = 0;
    // Aborts pending reads and writes (they fail with operation_aborted).
    virtual void Cancel() = 0;
};

// Opens a connected TCP client to (host, port); socket failures propagate as system_error.
using TcpFactory =
    std::function<boost::asio::awaitable<std::unique_ptr<TcpConnection>>(std::string host, int port)>;

// A dual-stack TCP client connected to host (an IP address or a name) and port.
boost::asio::awaitable<std::unique_ptr<TcpConnection>> DefaultTcpHandler(std::string host, int port);

// The failure that broke a connection, handed as the "result" of requests that must be sent
// again after the reconnection, and to the update handlers when the main connection is lost.
class ReactorError : public TL::IObject {
public:
    explicit ReactorError(std::exception_ptr exception) : Exception(std::move(exception)) {}
    std::exception_ptr Exception;

    void WriteTL(TL::Writer&) const override;
    const TL::ClassInfo& GetClassInfo() const override { return Info; }
    static constexpr TL::ClassInfo Info{"ReactorError", 0, nullptr, false, TL::NullCtor};
};

// One pending request and a received message with its identifiers (client internals).
struct Rpc;
struct Incoming;
namespace Internal {
class Permit;
}

struct HttpResponse {
    int status = 0;
    std::vector<uint8_t> body;
};

// An HTTP transport for the client (HTTP mode): every packet is the body of one POST request.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // POSTs the body as raw bytes (no content type) to an "http://host:port/path" URL and reads the
    // whole response. Network failures propagate as system_error; a cancelled token aborts.
    virtual boost::asio::awaitable<HttpResponse> PostAsync(std::string url, std::vector<uint8_t> body,
                                                           CancellationToken token) = 0;
    // Closes idle connections; later posts open new ones.
    virtual void Dispose() {}
};

// The Boost.Beast HTTP/1.1 transport. Exchanges may overlap: each takes an idle keep-alive
// connection to its host or opens another.
class BeastHttpClient : public HttpTransport {
public:
    explicit BeastHttpClient(boost::asio::any_io_executor executor);
    ~BeastHttpClient() override;
    boost::asio::awaitable<HttpResponse> PostAsync(std::string url, std::vector<uint8_t> body,
                                                   CancellationToken token) override;
    void Dispose() override;

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
};

// The settings (ClientSettings, in config.h) are public members, read when needed.
class Client : public TL::IInvoker, public ClientSettings {
public:
    using ProgressCallback = std::function<void(int64_t transmitted, int64_t totalSize)>;
    // An update handler; the operation it returns is awaited, its failures are only logged.
    using UpdateHandler = std::function<boost::asio::awaitable<void>(TL::ObjectPtr)>;

    // Without a callback, DefaultConfigOrAsk answers; without a store, the session file named by
    // "session_pathname" is opened.
    explicit Client(boost::asio::any_io_executor executor, ConfigCallback config = {},
                    std::unique_ptr<ISessionStream> sessionStore = {});
    // A secondary client of `other` bound to another data centre's session.
    Client(Client& other, std::shared_ptr<DCSession> dcSession);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    TcpFactory TcpHandler = DefaultTcpHandler;
    std::optional<std::string> ProxyUrl;
    std::shared_ptr<HttpTransport> HttpClient;              // set before connecting: HTTP mode
    std::shared_ptr<TL::Methods::HttpWait> HttpWaitSetting; // the http_wait sent along in HTTP mode

    UpdateHandler OnUpdates;
    UpdateHandler OnOtherObject;
    UpdateHandler OnOwnUpdates;

    // The ordered update stream, once ReceiveUpdatesAsync has started it: every update once, in
    // order per box, to OnUpdate, then to the handler of its kind.
    EventHandler<std::shared_ptr<TL::Update>> OnUpdate;
    EventHandler<MessageEvent> OnNewMessage;
    EventHandler<MessageEvent> OnEditedMessage;
    EventHandler<DeletedMessagesEvent> OnDeletedMessages;
    EventHandler<std::shared_ptr<TL::UpdateBotCallbackQuery>> OnCallbackQuery;

    // Starts the ordered update stream of the signed-in account (main client only): from the state
    // stored in the session, what happened meanwhile comes first; without one, from now on. Returns
    // once caught up; updates then keep coming, across reconnections, until the client is disposed.
    boost::asio::awaitable<void> ReceiveUpdatesAsync();
    // The users and chats that came with the updates handed over.
    const PeerCache& Peers() const;

    // The configuration value: callback, then the defaults; fails with "You must provide a config
    // value for <key>".
    std::string Config(const std::string& key) const;

    bool IsMainDC() const;
    bool Disconnected() const;

    boost::asio::any_io_executor GetExecutor() const;
    Session& GetSession() const;
    const std::shared_ptr<DCSession>& CurrentDcSession() const;
    const std::shared_ptr<TL::Config>& LastConfig() const;
    const std::shared_ptr<TL::User>& CurrentUser() const;

    // Connects once; concurrent and later callers share the attempt and its outcome until a reset.
    boost::asio::awaitable<void> ConnectAsync();

    // The remote call with retries (migration, flood waits, reconnections).
    boost::asio::awaitable<TL::Value> Invoke(TL::MethodPtr request) override;
    // An unencrypted request of the key exchange.
    boost::asio::awaitable<TL::Value> InvokeBare(TL::MethodPtr request) override;
    template <typename T> boost::asio::awaitable<T> Invoke(std::shared_ptr<TL::IMethod<T>> request) {
        co_return TL::ValueAs<T>(co_await Invoke(TL::MethodPtr(std::move(request))));
    }

    // The client for data centre dcId (negative: its media-only side), created on first use.
    boost::asio::awaitable<Client*> GetClientForDC(int dcId, bool connect = true);
    // Moves this client, and the session's main data centre, to dcId.
    boost::asio::awaitable<void> MigrateToDC(int dcId);

    boost::asio::awaitable<void> ResetAsync(bool resetUser = false, bool resetSessions = false);
    boost::asio::awaitable<void> DisposeAsync();
    // Runs DisposeAsync on the client's executor and blocks the calling thread until it is done.
    // When the executor is an io_context that has stopped, the calling thread runs it until the
    // disposal is done; called on the io_context's own thread, it fails instead of waiting forever.
    void Dispose();

    // Signs in as the configured bot unless the session already is; returns the bot's user.
    boost::asio::awaitable<std::shared_ptr<TL::User>>
    LoginBotIfNeeded(std::optional<std::string> botToken = {});
    // Signs in as the user of `phone` (international format) unless the session already is: the
    // login code and then the 2FA password come from the configuration ("verification_code",
    // "password"), asked again after a wrong one. A refusal fails with SignInError (user_sign_in.h),
    // which says what to do. Returns the user.
    boost::asio::awaitable<std::shared_ptr<TL::User>> LoginUserIfNeeded(std::string phone);
    // auth.logOut; the session forgets the sign-in, so the next run signs in again.
    boost::asio::awaitable<void> LogOutAsync();
    // Records a successful authorization answer; fails with "Failed to get Authorization: <class>".
    std::shared_ptr<TL::User> LoginAlreadyDone(const TL::ObjectPtr& authorization);

    // Uploads the stream in parts through the media side of the current data centre.
    boost::asio::awaitable<std::shared_ptr<TL::InputFileBase>>
    UploadFileAsync(std::unique_ptr<IStream> stream, std::string fileName, ProgressCallback progress = {});
    // Downloads the file at `location` in parts of DownloadPartSize, several at once, from the data
    // centre that stores it, writing them in order into `stream` (which must outlive the call).
    // Progress gets the bytes written and -1 (the size is known only at the end). Returns the size.
    boost::asio::awaitable<int64_t> DownloadFileAsync(std::shared_ptr<TL::InputFileLocationBase> location,
                                                      IStream& stream, ProgressCallback progress = {});

    // Starts delivering an object to the update handlers; returns at once.
    void RaiseUpdates(TL::ObjectPtr object);
    void CheckRaiseOwnUpdates(const TL::Value& result);
    void RaiseOwnUpdates(std::shared_ptr<TL::UpdatesBase> updates);

    // HTTP mode: one long-poll exchange (the http_wait, if any, and pending acknowledgements).
    boost::asio::awaitable<void> HttpWaitAsync(std::shared_ptr<TL::Methods::HttpWait> wait);

    // For tests and diagnostics.
    size_t PendingRequestCount() const;
    size_t PendingAckCount() const;
    int ReconnectionCounter() const;

private:
    struct Shared; // what the main client and its secondary clients share

    // Reads one packet through the message layer and acts on what it brought but the message: a
    // changed salt, the answers (completed here); returns the message to handle (its body null for
    // none).
    // With `opened`, the packet was opened ahead (read_ahead.cpp) and `packet` is unused.
    Incoming ReadPacket(std::span<const uint8_t> packet, const Connection& connection,
                        const OpenedPacket* opened = nullptr);
    // Hands a received message to the handler of its kind (service.cpp, service_*.cpp).
    boost::asio::awaitable<void> HandleMessageAsync(Incoming message);

    // connect.cpp
    boost::asio::awaitable<void> RunConnectAsync(Completion<void> done);
    boost::asio::awaitable<void> DoConnectAsync();
    boost::asio::awaitable<void> CreateAuthorizationKeyAsync();
    boost::asio::awaitable<void> ConnectDirectAsync(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<void> ConnectProxyAsync(std::shared_ptr<Connection> connection, int& dcNumber);
    // setUp: part of a connection set-up, which ends when the connection is replaced under it.
    boost::asio::awaitable<void> InitConnection(bool setUp = false);
    // A step of the set-up, failing with a message that names it when the server has not
    // answered within SetUpTimeout.
    boost::asio::awaitable<void> SetUpStepAsync(boost::asio::awaitable<void> step, const char* name);
    // A failed set-up's connection goes; the calls on it wait for the next one.
    void DropFailedSetUp(std::exception_ptr failure);
    // The failure of a connect whose set-up failed on every connection tried, each reason once.
    ConnectionSetUpError SetUpFailure(const std::vector<std::string>& reasons, int connections) const;
    void ChooseDataCenter(const std::optional<boost::asio::ip::tcp::endpoint>& connectedEndpoint);
    std::string DescribeConfigFlags() const;
    // What the client's log lines start with before ">": the data centre's number, negative for
    // the media side.
    std::string LogTag() const;

    // send.cpp
    boost::asio::awaitable<void> SendAsync(TL::ObjectPtr msg, bool isContent, std::shared_ptr<Rpc> rpc = {});
    // Seals the packet that starts at the codec's headroom in place (when a key exists) and
    // completes the frame around it. The one step of a send that needs no connection state.
    void SealFrame(TL::Writer& frame, const FrameCodec& codec, bool encrypted);
    // The same for a large encrypted message, on a worker of the seal pool.
    // With `body`, the frame ends after the envelope's header (the plain part starts at
    // `plainStart`) and the worker serializes `body` there before sealing.
    boost::asio::awaitable<void> SealFrameOnPoolAsync(TL::Writer& frame, const FrameCodec& codec,
                                                      TL::ObjectPtr body = nullptr, size_t plainStart = 0);
    // The workers for the work of large messages (sealing them, reading upload parts), made at the
    // first one and shut down with the client.
    Encryption::SealPool& LargeMessagePool();
    boost::asio::awaitable<void> SendDetachedAsync(TL::ObjectPtr msg);

    // reactor.cpp
    boost::asio::awaitable<void> RunReactorAsync(std::shared_ptr<Connection> connection,
                                                 Completion<void> done);
    boost::asio::awaitable<void> HandleFrameAsync(std::span<const uint8_t> frame,
                                                  std::shared_ptr<Connection> connection,
                                                  std::shared_ptr<OpenedPacket> opened = {});
    // The recovery after a failure of the connection's reader: the connection is replaced and the
    // calls on it go again, or they fail when the reconnection cycle gives up.
    boost::asio::awaitable<void> RecoverAsync(std::exception_ptr failure,
                                              std::shared_ptr<Connection> connection);
    // The recovery's new connection, unless the reconnection cycle gives up (it fails with
    // `failure`) or the client is disposed meanwhile (false).
    boost::asio::awaitable<bool> ReconnectAfterFailureAsync(std::exception_ptr failure,
                                                            bool secondaryDisconnection);
    // Ends every pending request: answered with the ReactorError, each waiting call sends it again
    // (the connection was replaced); given a failure, each fails with it.
    void EndPendingRequests(const std::variant<std::shared_ptr<ReactorError>, std::exception_ptr>& outcome);

    // replacement.cpp
    // How a replacement of the connection answers the calls that waited on the old one.
    struct Replacement {
        // Once the new connection is made, each is answered with this and goes out again on it
        // (a set-up's request fails with its exception); none: the steps answered them already.
        std::shared_ptr<ReactorError> sendAgain;
        // The reactor replaces its own connection (its recovery, a session renewal it handles).
        bool byReactor = false;
        // Steps that fail fail the calls too; false: the caller tells them itself.
        bool failCalls = true;
    };
    // The one way a connection is replaced under calls waiting on it: while the replacement is
    // held, the connection is reset and `steps` make the new one (false: they gave up without a
    // failure, and nobody is answered), then the calls are answered with the outcome. A failure
    // of the steps is rethrown.
    boost::asio::awaitable<void> ReplaceConnectionAsync(Replacement how, boost::asio::awaitable<bool> steps);
    // The answer that sends a waiting call again on the new connection, saying why.
    static std::shared_ptr<ReactorError> SendAgainBecause(const std::string& reason);

    // The reset as the reactor itself does it (its recovery, a session renewal it handles): it
    // does not wait for the reactor to end, which would be waiting for itself. A reset that no
    // recovery or migration follows up on ends the connect and the calls in flight with `ending`
    // (operation_aborted when none is given).
    boost::asio::awaitable<void> ResetAsync(bool resetUser, bool resetSessions, bool byReactor,
                                            std::exception_ptr ending = nullptr);

    // service.cpp: the answers to get_future_salts, and the salts kept ahead.
    void OnFutureSalts(const std::shared_ptr<TL::FutureSalts>& salts);
    void CheckSalt();
    boost::asio::awaitable<void> RequestFutureSaltsAsync();

    // service_pings.cpp
    void OnPing(const Incoming& message, const TL::Methods::Ping& ping);
    void OnPong(const std::shared_ptr<TL::Pong>& pong);

    // service_bad_msg.cpp: a refused message, the code's correction and what follows it.
    struct Refusal {
        int64_t msgId = 0; // the refused message's
        int code = 0;
        bool last = false;      // it was the last message sent
        TL::ObjectPtr lastSent; // the last message sent, as the refusal arrived
        TL::ObjectPtr notification;
    };
    enum class AfterRefusal {
        SendAgain, // the refused message goes again, corrected
        Fail,      // the requests it carried fail with the code
        Nothing,   // the correction sent them again already
    };
    boost::asio::awaitable<void> HandleBadMsgAsync(Incoming message);
    // 16, 17: the clock offset follows the server's.
    void CorrectClock();
    // 48: the server's new salt.
    void AdoptServerSalt(const TL::BadServerSalt& notification);
    void SendRefusedAgain(const Refusal& refusal);
    void FailRefused(const Refusal& refusal);

    // service_session.cpp
    // 32, 33: a new MTProto session on a new connection, the requests sent again in it.
    boost::asio::awaitable<AfterRefusal> RenewSessionAsync(Refusal refusal);
    // The renewal's steps: the session renewed, the calls of the old one answered (those the
    // refused message carried kept, when it was the last one sent), the connection made.
    boost::asio::awaitable<bool> StartNewSessionAsync(Refusal refusal,
                                                      std::vector<std::shared_ptr<Rpc>> refused);
    // The answer to a destroy_session, which the server sends bare: it ends the call that asked.
    void OnDestroySessionResult(const std::shared_ptr<TL::DestroySessionRes>& result);

    // service_resend.cpp
    // A message's contents, sent again under a new identifier (refused, or asked for again).
    struct Resend {
        TL::ObjectPtr body;
        bool content = true;
        std::shared_ptr<Rpc> rpc; // none when the message was not a request
        int64_t oldId = 0;
    };
    boost::asio::awaitable<void> ResendAsync(std::vector<Resend> resends);
    // The requests the server asks for again go out under new identifiers; what it cannot have
    // from us is told by its state.
    void OnResendRequest(const Incoming& message, const TL::MsgResendReq& request);

    // service_state.cpp: the server's questions about messages, and its notices of answers.
    void OnStateRequest(const Incoming& message, const TL::MsgsStateReq& request);
    void SendStateInfo(int64_t reqMsgId, const std::vector<int64_t>& msgIds);
    // An answer the server holds (msg_detailed_info, msg_new_detailed_info): acknowledged when it
    // arrived already or nobody waits for it, asked for again otherwise.
    void OnDetailedInfo(const TL::MsgDetailedInfoBase& notice);

    // invoke.cpp
    TL::MethodPtr WrapForDc(TL::MethodPtr request) const;
    // Invoke; a request of a connection set-up is not sent again on a connection that replaced
    // the set-up's own: it fails with what broke that one.
    boost::asio::awaitable<TL::Value> InvokeAsync(TL::MethodPtr request, bool setUp);
    // The signed-in account's authorization, exported for data centre dcId (the main client's
    // for a secondary client, or before a migration).
    boost::asio::awaitable<std::shared_ptr<TL::Auth_ExportedAuthorization>>
    ExportAuthorizationAsync(int dcId);
    // Imports it through `on`, the client serving `target`, and records the user there.
    boost::asio::awaitable<void>
    ImportAuthorizationAsync(Client& on, const TL::Auth_ExportedAuthorization& exported, DCSession& target);
    // The migration's steps: this client moves to `target`, connects there and imports the
    // authorization exported for it, if any.
    boost::asio::awaitable<bool> MoveToDcAsync(int dcId, std::shared_ptr<DCSession> target,
                                               std::shared_ptr<TL::Auth_ExportedAuthorization> exported);

    // key_loss.cpp
    // Called by the recovery after its reset: a key the data centre no longer knows (-404) is
    // replaced and signed in as before; true when it was (connect again at once). A key lost again
    // while it is being replaced fails with a message saying so.
    boost::asio::awaitable<bool> ReplaceForgottenKeyAsync(std::exception_ptr failure);
    // This plain data centre gets a new key in place of lostKeyId, signed in again, and every DC
    // session that shared the lost key takes the new one. byReactor: the recovery has reset the
    // connection already and answers the pending requests itself.
    boost::asio::awaitable<void> ReplaceKeyAsync(int64_t lostKeyId, bool byReactor);
    // The replacement's steps: the lost key dropped here and where nobody else uses it, the new
    // one made and signed in as userId was, then given to the others that shared the lost one.
    boost::asio::awaitable<bool> MakeNewKeyAsync(std::vector<std::shared_ptr<DCSession>> sharing,
                                                 int64_t userId);
    // The sign-in the lost key had, made again on the new one.
    boost::asio::awaitable<void> SignInAgainAsync(int64_t userId);
    // Another client's new key, taken by this one (which shared the lost key) with a new session.
    boost::asio::awaitable<void> TakeKeyAsync(const DCSession& from);
    // The lost key dropped and `from`'s taken in its place, signed in as it is; with the
    // connection made on it, as the replacement's steps.
    void AdoptKey(const DCSession& from);
    boost::asio::awaitable<bool> AdoptKeyAndConnectAsync(const DCSession& from);

    // login.cpp
    boost::asio::awaitable<std::shared_ptr<TL::User>> ImportBotAuthorizationAsync(const std::string& token);
    // The stored sign-in, kept when `wanted` takes its user and the server still knows it; else
    // signed out of (when there is one to leave) and forgotten, and none is returned. `setting` and
    // `kind` name what is signed in, for the log.
    boost::asio::awaitable<std::shared_ptr<TL::User>>
    ReuseStoredSignInAsync(std::function<bool(const TL::User&)> wanted, const char* setting,
                           const char* kind);

    // temp_key.cpp: perfect forward secrecy.
    // A new temporary key by the key exchange, then bound to the permanent one.
    boost::asio::awaitable<void> MakeTemporaryKeyAsync();
    boost::asio::awaitable<void> BindTemporaryKeyAsync();
    // Fills in the binding message when `message` is the binding request, under its msg_id.
    void SealBindingFor(const TL::IObject* message, int64_t msgId);
    // A binding request of an earlier set-up, sealed for a session and a msg_id of the past.
    bool IsStaleBinding(const TL::IObject* message) const;
    // The connection is made again with a new key before the temporary key expires.
    void ScheduleTemporaryKeyRenewal(const std::shared_ptr<Connection>& connection);
    boost::asio::awaitable<void> RenewTemporaryKeyAsync(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<bool> RenewTemporaryKeyStepsAsync();
    // A -404 on the temporary key: it is dropped, and the next connection makes and binds a new one.
    bool ForgetLostTemporaryKey(std::exception_ptr failure);
    // The connection's set-up: a temporary key made and bound unless the one in hand is good.
    boost::asio::awaitable<void> SetUpTemporaryKeyAsync();
    // Until a bound temporary key is in hand, only the set-up's own messages go out: the others
    // would leave unencrypted, under the permanent key, or under a key not yet signed in.
    boost::asio::awaitable<void> WaitForBoundTemporaryKeyAsync(const TL::ObjectPtr& msg,
                                                               const std::shared_ptr<Rpc>& rpc);
    // With a failure: no key is coming (a recovery gave up), and the senders waiting fail with it.
    void TemporaryKeyChanged(std::exception_ptr failure = nullptr);
    // The binding request being sent and what its binding message holds.
    struct PendingBinding;

    // lifecycle.cpp
    boost::asio::awaitable<void> DeliverUpdateAsync(TL::ObjectPtr object);
    boost::asio::awaitable<void> DeliverOwnUpdateAsync(TL::ObjectPtr object);
    void KeepAlive(const std::shared_ptr<Connection>& connection);
    // Held by whoever replaces the connection and answers the requests of the old one (a recovery,
    // a migration, a session renewal); the replacement is under way while any holder keeps it.
    std::shared_ptr<void> BeginReplacement();
    bool Replacing() const;
    // Ends every wait of the calls in flight (flood waits, reconnect delays, permits, the connect)
    // with `reason`; calls made afterwards wait under a new scope unless the client is disposed.
    void EndCallWaits(std::exception_ptr reason, bool renew);
    // The replacement under way has made its connection already (it now signs in or waits on it):
    // a reset from then on is not followed by another connect of its own.
    bool ReplacementConnected() const;
    void Spawn(boost::asio::awaitable<void> task);
    void SaveSession();

    // upload.cpp
    struct UploadState;
    boost::asio::awaitable<void> SendPartAsync(Client* uploader, std::shared_ptr<UploadState> state,
                                               int32_t part, TL::Bytes bytes, bool big, int64_t fileId,
                                               int64_t length, ProgressCallback progress,
                                               Completion<void> done, Internal::Permit permit);

    // download.cpp, cdn_download.cpp: one download's parts, data centres and CDN.
    struct Download;
    // The limiter of the parts of uploads and downloads in flight, made with ParallelTransfers permits.
    std::shared_ptr<AsyncSemaphore> Transfers();

    // http.cpp
    boost::asio::awaitable<void> SendReceiveHttpAsync(std::shared_ptr<Connection> connection,
                                                      std::vector<uint8_t> frame);

    // Everything the client holds (client_state.h), so that this header needs none of its types.
    struct State;
    std::unique_ptr<State> state_;
    friend class UpdateFeed;
};

} // namespace Halyard
