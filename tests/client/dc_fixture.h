#pragma once
// A client test against halyard-testdc on loopback, started in-process by each test: log capture,
// clients configured for that data centre, and running operations on the test's own io_context.

#include "halyard/client/client.h"
#include "halyard/util/log.h"
#include "testdc/server.h"
#include "tests/client/requests.h"
#include "tests/support/log_lines.h"
#include "tests/support/testdc_client_config.h"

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
        NewFolder();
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
        for (const auto& folder : folders)
            std::filesystem::remove_all(folder, ec);
    }

    // A new, empty folder for the next data centre and the session files of the clients after it.
    void NewFolder() {
        dir = std::filesystem::temp_directory_path() /
              ("halyard-dc-" + std::to_string(std::random_device{}()) + std::to_string(::getpid()));
        folders.push_back(dir);
        std::filesystem::create_directories(dir);
    }

    // Replaces the data centre by a new one, keeping its records in the current folder.
    void StartServer(HalyardTestDC::ServerOptions options = LoopbackOptions()) {
        server.reset();
        options.stateDir = dir / "dc";
        server = std::make_unique<HalyardTestDC::Server>(std::move(options));
        server->Start();
        ::setenv("HALYARD_SERVER_KEYS", server->PublicKeysPath().c_str(), 1);
    }
    static HalyardTestDC::ServerOptions LoopbackOptions() {
        HalyardTestDC::ServerOptions options;
        options.ipv6 = false;
        return options;
    }

    // A client of the current data centre, or of the one at `address`.
    Halyard::ConfigCallback Config(std::string address = {}) {
        return TestDcClientConfig(address.empty() ? server->ServerAddress() : std::move(address),
                                  (dir / sessionName).string());
    }

    Halyard::Client& NewClient(std::string address = {}) {
        clients.push_back(std::make_unique<Halyard::Client>(io.get_executor(), Config(std::move(address))));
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

    void Dispose(Halyard::Client& client) { Run(client.DisposeAsync()); }
    // A call that needs the sign-in; the account's id, or 0.
    int64_t SelfId(Halyard::Client& client) { return Run(HalyardTest::SelfId(client)); }

    int CountRequests(const std::string& method, int dc = 0) {
        int n = 0;
        for (const auto& r : server->Requests())
            if (r.method == method && (dc == 0 || r.dc == dc))
                ++n;
        return n;
    }

    LogLines log;
    std::filesystem::path dir;
    std::vector<std::filesystem::path> folders;
    std::string sessionName = "test.session";
    std::unique_ptr<HalyardTestDC::Server> server;
    // Declared before the clients, so destroyed after them: their sockets and timers belong to it.
    boost::asio::io_context io;
    std::vector<std::unique_ptr<Halyard::Client>> clients;
};

} // namespace HalyardTest
