// The client against halyard-testdc on loopback: the round trip of one ping, and many small calls
// in flight at once on one client.

#include "halyard/client/client.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"
#include "testdc/server.h"
#include "tests/support/testdc_client_config.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace Halyard;

namespace {

struct Setup {
    std::filesystem::path dir;
    std::unique_ptr<HalyardTestDC::Server> server;
    boost::asio::io_context io;
    std::unique_ptr<Client> client;

    Setup() {
        Helpers::SetLog([](int level, std::string_view text) {
            if (level >= 4)
                std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
        });
        dir = std::filesystem::temp_directory_path() / ("halyard-client-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        HalyardTestDC::ServerOptions options;
        options.stateDir = dir / "dc";
        options.ipv6 = false;
        server = std::make_unique<HalyardTestDC::Server>(options);
        server->Start();
        ::setenv("HALYARD_SERVER_KEYS", server->PublicKeysPath().c_str(), 1);
        std::string address = server->ServerAddress();
        std::string sessionPath = (dir / "bench.session").string();
        client = std::make_unique<Client>(io.get_executor(),
                                          HalyardTest::TestDcClientConfig(address, sessionPath));
        Run(client->ConnectAsync());
    }

    template <typename T> T Run(boost::asio::awaitable<T> op) {
        auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io.run_one();
        return future.get();
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

std::shared_ptr<TL::IMethod<std::shared_ptr<TL::Pong>>> NewPing(int64_t id) {
    auto ping = std::make_shared<TL::Methods::Ping>();
    ping->ping_id = id;
    return ping;
}

void BM_PingRoundTrip(benchmark::State& state) {
    Setup& s = Shared();
    int64_t id = 0;
    for (auto _ : state) {
        auto pong = s.Run(s.client->Invoke(NewPing(++id)));
        benchmark::DoNotOptimize(pong);
    }
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

boost::asio::awaitable<void> OneCall(Client& client, int64_t id, std::shared_ptr<int> remaining,
                                     Completion<void> done) {
    auto pong = co_await client.Invoke(NewPing(id));
    benchmark::DoNotOptimize(pong);
    if (--*remaining == 0)
        done.TrySetResult();
}

boost::asio::awaitable<void> ManyCalls(Client& client, int count) {
    auto remaining = std::make_shared<int>(count);
    Completion<void> done;
    for (int i = 0; i < count; ++i)
        boost::asio::co_spawn(client.GetExecutor(), OneCall(client, i, remaining, done),
                              boost::asio::detached);
    co_await done.Wait();
}

void BM_ConcurrentInvoke(benchmark::State& state) {
    Setup& s = Shared();
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state)
        s.Run(ManyCalls(*s.client, count));
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["requests_per_s"] =
        benchmark::Counter(double(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConcurrentInvoke)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
