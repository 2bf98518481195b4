// Two clients of one process, each with its own "server_keys", against two data centres with
// different RSA keys; HALYARD_SERVER_KEYS stays the default for a client that sets none.
#include "halyard/client/client.h"
#include "halyard/util/errors.h"
#include "testdc/key_exchange.h"
#include "testdc/server.h"
#include "tests/support/log_lines.h"
#include "tests/support/testdc_client_config.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using Halyard::Client;

struct DataCentre {
    std::shared_ptr<const HalyardTestDC::RsaKeyPair> keys = HalyardTestDC::RsaKeyPair::Generate();
    std::unique_ptr<HalyardTestDC::Server> server;

    explicit DataCentre(const std::filesystem::path& folder) {
        HalyardTestDC::ServerOptions options;
        options.ipv6 = false;
        options.stateDir = folder;
        server = std::make_unique<HalyardTestDC::Server>(options);
        server->SetKeyExchange(HalyardTestDC::DefaultKeyExchange(keys));
        server->Start();
    }
};

class ServerKeysPerClient : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("HALYARD_SERVER_KEYS"); }
    void TearDown() override {
        for (auto& client : clients)
            try {
                Run(client->DisposeAsync());
            } catch (...) {
            }
        ::unsetenv("HALYARD_SERVER_KEYS");
    }
    ~ServerKeysPerClient() override {
        first.server.reset();
        second.server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A client of `dc`; `serverKeys` none: the setting is left to its default.
    Client& NewClient(const DataCentre& dc, std::optional<std::string> serverKeys) {
        auto base = HalyardTest::TestDcClientConfig(
            dc.server->ServerAddress(), (dir / ("client" + std::to_string(clients.size()))).string());
        auto config = [base, serverKeys](const std::string& key) -> std::optional<std::string> {
            if (key == "server_keys")
                return serverKeys;
            return base(key);
        };
        clients.push_back(std::make_unique<Client>(io.get_executor(), config));
        return *clients.back();
    }

    std::filesystem::path WriteKeys(const DataCentre& dc, const std::string& name) {
        auto path = dir / name;
        std::ofstream(path) << dc.keys->PublicKeyPem();
        return path;
    }

    template <typename T> T Run(boost::asio::awaitable<T> op) {
        if (io.stopped())
            io.restart();
        auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("operation did not finish in time");
            io.run_one_for(std::chrono::milliseconds(50));
        }
        return future.get();
    }

    // The failure of the client's first connection, or "" when it connects.
    std::string ConnectFailure(Client& client) {
        try {
            Run(client.ConnectAsync());
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::filesystem::path dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("halyard-keys-" + std::to_string(::getpid()) +
                                                              "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
        return path;
    }();
    HalyardTest::LogLines log;
    DataCentre first{dir / "dc1"};
    DataCentre second{dir / "dc2"};
    boost::asio::io_context io;
    std::vector<std::unique_ptr<Client>> clients;
};

std::string Selected(const DataCentre& dc) {
    return fmt::format("Selected public key with fingerprint {:X}",
                       static_cast<uint64_t>(dc.keys->Fingerprint()));
}

} // namespace

TEST_F(ServerKeysPerClient, EachClientUsesItsOwnKeysAtOnce) {
    ASSERT_NE(first.keys->Fingerprint(), second.keys->Fingerprint());
    auto& a = NewClient(first, first.keys->PublicKeyPem());                // PEM text
    auto& b = NewClient(second, WriteKeys(second, "second.pem").string()); // a path
    // Both key exchanges in flight together on one executor.
    auto both = [&]() -> boost::asio::awaitable<void> {
        auto one = boost::asio::co_spawn(io, a.LoginBotIfNeeded(), boost::asio::use_future);
        co_await b.LoginBotIfNeeded();
        while (one.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            boost::asio::steady_timer timer(io, std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        one.get();
    };
    Run(both());
    ASSERT_NE(a.CurrentUser(), nullptr);
    ASSERT_NE(b.CurrentUser(), nullptr);
    EXPECT_NE(a.CurrentDcSession()->AuthKeyId, 0);
    EXPECT_NE(b.CurrentDcSession()->AuthKeyId, 0);
    EXPECT_EQ(log.Count(2, Selected(first)), 1);
    EXPECT_EQ(log.Count(2, Selected(second)), 1);
}

TEST_F(ServerKeysPerClient, KeysOfAnotherDataCentreFindNoMatch) {
    auto& crossed = NewClient(second, first.keys->PublicKeyPem());
    EXPECT_NE(ConnectFailure(crossed).find("Couldn't match any server_public_key_fingerprints"),
              std::string::npos);
    // The built-in keys are the default: neither data centre has them.
    auto& builtIn = NewClient(first, std::nullopt);
    EXPECT_NE(ConnectFailure(builtIn).find("Couldn't match any server_public_key_fingerprints"),
              std::string::npos);
}

TEST_F(ServerKeysPerClient, EnvironmentFileStaysTheDefault) {
    ::setenv("HALYARD_SERVER_KEYS", WriteKeys(first, "first.pem").c_str(), 1);
    auto& byDefault = NewClient(first, std::nullopt);
    EXPECT_EQ(ConnectFailure(byDefault), "");
    // A client's own setting wins over the environment.
    auto& own = NewClient(second, second.keys->PublicKeyPem());
    EXPECT_EQ(ConnectFailure(own), "");
    auto& overridden = NewClient(first, second.keys->PublicKeyPem());
    EXPECT_NE(ConnectFailure(overridden).find("Couldn't match"), std::string::npos);
}

TEST_F(ServerKeysPerClient, UnreadableSettingFailsTheConnection) {
    auto& missing = NewClient(first, (dir / "absent.pem").string());
    EXPECT_NE(ConnectFailure(missing).find("Could not read the server keys file"), std::string::npos);
}
