#pragma once
// Everything a data centre does with one packet (the payload of a frame or of an HTTP body):
// the unencrypted key exchange, or the encrypted envelope and the session behind it.

#include "halyard/crypto/hash.h"
#include "testdc/session.h"
#include "testdc/world.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace HalyardTestDC {

// Answers one unencrypted key-exchange request body with the answer body; nullopt refuses it.
// On dh_gen_ok it calls `onKey` with the new key and its first salt.
class IKeyExchange {
public:
    virtual ~IKeyExchange() = default;
    virtual std::optional<std::vector<uint8_t>> Handle(std::span<const uint8_t> body) = 0;
};
using KeyExchangeFactory = std::function<std::unique_ptr<IKeyExchange>(
    int dc, std::function<void(const std::array<uint8_t, 256>&, int64_t)> onKey)>;

// Key exchanges in progress by their nonce, for transports where the three requests may come on
// different connections (HTTP).
using KeyExchangesByNonce = std::map<std::array<uint8_t, 16>, std::unique_ptr<IKeyExchange>>;

// Sessions of all data centres, kept across connections.
class SessionTable {
public:
    std::shared_ptr<ServerSession> Get(World& world, int dc, const std::shared_ptr<AuthKeyRecord>& key,
                                       int64_t sessionId);
    // Drops the sessions of a key the data centre forgot; connections still serving one keep it
    // until they are done.
    void ForgetKey(int dc, int64_t keyId);

private:
    std::map<std::tuple<int, int64_t, int64_t>, std::shared_ptr<ServerSession>> sessions_;
};

struct PacketResult {
    std::vector<std::vector<uint8_t>> packets; // to send, in order
    std::optional<int> transportError;         // send this code, then close
    bool close = false;
    SessionOutcome session;
    std::shared_ptr<ServerSession> boundSession;
};

// The per-connection state of packet handling (a TCP connection, or one HTTP client's exchanges).
class PacketHandler {
public:
    PacketHandler(World& world, SessionTable& sessions, const KeyExchangeFactory& keyExchange, int dc,
                  bool padded, KeyExchangesByNonce* byNonce = nullptr);

    // An encrypted packet is decrypted in place, so the caller's buffer is overwritten. With
    // `owner`, which must keep the packet alive and unchanged afterwards, calls may keep parts of it.
    PacketResult Handle(std::span<uint8_t> packet, std::shared_ptr<const void> owner = {});
    // Encrypts what a session has queued, as one packet; nothing when the queue is empty.
    std::optional<std::vector<uint8_t>> Flush(ServerSession& session, bool evenIfEmpty = false);

private:
    PacketResult HandleUnencrypted(std::span<const uint8_t> packet);
    void ForgetKey(int64_t keyId);

    World& world_;
    SessionTable& sessions_;
    const KeyExchangeFactory& keyExchangeFactory_;
    int dc_;
    bool padded_;
    bool encryptedSeen_ = false;
    int64_t lastUnencryptedMsgId_ = 0;
    int64_t lastServerMsgId_ = 0;
    std::unique_ptr<IKeyExchange> keyExchange_;
    KeyExchangesByNonce* byNonce_;
    std::shared_ptr<AuthKeyRecord> boundKey_;
    Halyard::Sha256 recvHash_;
    Halyard::Sha256 sendHash_;
};

} // namespace HalyardTestDC
