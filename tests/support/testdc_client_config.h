#pragma once
// The configuration of a client for a local halyard-testdc: its built-in credentials and bot, the
// address of the data centre and the client's session file.

#include "halyard/client/config.h"
#include "testdc/server.h"

#include <optional>
#include <string>
#include <utility>

namespace HalyardTest {

inline Halyard::ConfigCallback TestDcClientConfig(std::string serverAddress, std::string sessionPath) {
    return [serverAddress = std::move(serverAddress),
            sessionPath = std::move(sessionPath)](const std::string& key) -> std::optional<std::string> {
        if (key == "api_id")
            return std::to_string(HalyardTestDC::DefaultCredentials::ApiId);
        if (key == "api_hash")
            return HalyardTestDC::DefaultCredentials::ApiHash;
        if (key == "bot_token")
            return HalyardTestDC::DefaultCredentials::BotToken;
        if (key == "server_address")
            return serverAddress;
        if (key == "session_pathname")
            return sessionPath;
        return std::nullopt;
    };
}

} // namespace HalyardTest
