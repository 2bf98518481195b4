#pragma once
// What a Client holds, kept out of the public header with the types it needs; the client's
// source files reach it through state_. Not part of the public interface.

#include "halyard/client/client.h"
#include "halyard/util/async.h"
#include "halyard/util/wait_scope.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace Halyard {

class Sha256;
class TaskGroup;
class MessageLayer;
class UpdateFeed;
namespace Encryption {
class SealPool;
}

struct Client::State {
    // Made with the executor and the shared part of the main client (or its own, for one).
    State(boost::asio::any_io_executor executor, std::shared_ptr<Shared> shared);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    boost::asio::any_io_executor executor;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Session> session;
    std::shared_ptr<DCSession> dcSession;
    ConfigCallback configCallback;
    std::optional<std::string> apiHash;
    std::shared_ptr<TL::Config> config;
    std::shared_ptr<TL::User> user;

    // The current connection; a reset cancels it and puts a new one (not yet connected) in its place.
    std::shared_ptr<Connection> connection;
    std::optional<Completion<void>> connectTask;
    std::optional<Completion<void>> reactorTask;
    bool disposed = false;
    bool disposing = false;
    bool connectedOnce = false; // a reset client connects again on its next call
    bool mainClient = false;    // constructed from a configuration, not copied for another DC

    // Pending requests, acknowledgements owed, identifiers: over dcSession, wherever it moves.
    std::unique_ptr<MessageLayer> messages;
    TL::ObjectPtr lastSentMessage;

    int reconnectCounter = 0;
    // What the waits of the calls in flight are bound to: a reset or a disposal ends it.
    WaitScope callScope;
    std::weak_ptr<void> replacement;
    // The replacement whose connect last succeeded.
    std::weak_ptr<void> connectedUnder;
    // The bot token of this run's sign-in, so that a replaced key can be signed in again.
    std::optional<std::string> signInToken;
    // The replacement of a forgotten key under way or last made.
    std::optional<Completion<void>> keyReplacement;
    // The binding request being sent and what its binding message holds.
    std::shared_ptr<PendingBinding> binding;
    // Temporary keys lost one after another with no answer between them.
    int tempKeysLostInARow = 0;
    // Completed, and replaced, whenever the temporary key changes, for the senders waiting on it.
    Completion<void> tempKeyChanged;

    std::mt19937 random;
    std::unique_ptr<Sha256> sendSha;
    // Shut down with the client; its jobs hold copies of what they seal, nothing of the client.
    std::unique_ptr<Encryption::SealPool> sealPool;
    std::shared_ptr<AsyncSemaphore> parallelTransfers;
    // A CDN data centre's RSA keys (PEM, from help.getCdnConfig), accepted by this client's key
    // exchange besides those of "server_keys".
    std::vector<std::string> cdnServerKeys;
    // The ordered update stream, once started (update_feed.h).
    std::unique_ptr<UpdateFeed> updateFeed;

    // Last: the background coroutines go before the state they use.
    std::unique_ptr<TaskGroup> tasks;
};

} // namespace Halyard
