#pragma once
// A client test against halyard-testdc on loopback, started in-process by each test: log capture,
// the configuration of a client for that data centre, and running operations on the test's own
// io_context.

#include "client/client.h"
#include "testdc/server.h"
#include "tests/support/log_lines.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace HalyardTest {

class DataCentreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("halyard-dc-" + std::to_string(std::random_device{}()) + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        StartServer();
    }
    void TearDown() override {
        // A case that failed on its way leaves clients undisposed, with calls, reads and timers
        // pending: their disposal ends them while the loop still runs (a second disposal of a
        // client is harmless).
        io.restart();
        for (auto& client : clients)
            try {
                Run(client->DisposeAsync(), std::chrono::seconds(10));
            } catch (...) {
            }
        // What the disposals woke up ends before the loop stops.
        for (int round = 0; round < 1000 && io.poll() > 0; ++round) {
        }
        io.stop();
    }
    ~DataCentreTest() override {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void StartServer() {
        HalyardTestDC::ServerOptions options;
        options.stateDir = dir / "dc";
        options.ipv6 = false;
        server = std::make_unique<HalyardTestDC::Server>(options);
        server->Start();
        ::setenv("HALYARD_SERVER_KEYS", server->PublicKeysPath().c_str(), 1);
    }

    Halyard::ConfigCallback Config() {
        std::string serverAddress = server->ServerAddress();
        std::string sessionPath = (dir / "test.session").string();
        return [serverAddress, sessionPath](const std::string& key) -> std::optional<std::string> {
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

    Halyard::Client& NewClient() {
        clients.push_back(std::make_unique<Halyard::Client>(io.get_executor(), Config()));
        return *clients.back();
    }

    // Runs the operation on the clients' io_context until it finishes.
    template <typename T>
    T Run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // A loop that ran out of work (a client left with no connection) has stopped.
        if (io.stopped())
            io.restart();
        auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("operation did not finish in time");
            io.run_one_for(std::chrono::milliseconds(50));
        }
        return future.get();
    }

    int CountRequests(const std::string& method, int dc = 0) {
        int n = 0;
        for (const auto& r : server->Requests())
            if (r.method == method && (dc == 0 || r.dc == dc))
                ++n;
        return n;
    }

    LogLines log;
    std::filesystem::path dir;
    std::unique_ptr<HalyardTestDC::Server> server;
    // Declared before the clients, so destroyed after them: their sockets and timers belong to it.
    boost::asio::io_context io;
    std::vector<std::unique_ptr<Halyard::Client>> clients;
};

} // namespace HalyardTest
