// The client against halyard-testdc on loopback: the round trip of one ping, many small calls in
// flight at once on one client, and a fresh sign-in (key exchange and bot login on a new session).

#include "halyard/client/client.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/async.h"
#include "halyard/util/log.h"
#include "testdc/server.h"
#include "tests/support/testdc_client_config.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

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

    // The client and the data centre go first: they hold files in the folder.
    ~Setup() {
        Run(client->DisposeAsync());
        client.reset();
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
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

// A new session file each time, so every sign-in starts with the key exchange.
void BM_FreshSignIn(benchmark::State& state) {
    Setup& s = Shared();
    std::vector<double> times;
    int run = 0;
    for (auto _ : state) {
        auto sessionPath = s.dir / ("fresh-" + std::to_string(run++) + ".session");
        auto start = std::chrono::steady_clock::now();
        Client client(s.io.get_executor(),
                      HalyardTest::TestDcClientConfig(s.server->ServerAddress(), sessionPath.string()));
        auto user = s.Run(client.LoginBotIfNeeded());
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!user)
            state.SkipWithError("sign-in gave no user");
        s.Run(client.DisposeAsync());
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
}
BENCHMARK(BM_FreshSignIn)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

// Prints the sign-in median as a figure line for scripts/bench.sh.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    double signInMedian = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_name.function_name == "BM_FreshSignIn")
                if (auto it = run.counters.find("median_ms"); it != run.counters.end())
                    signInMedian = it->second.value;
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    if (reporter.signInMedian > 0)
        std::printf("\nfigure client_fresh_sign_in_median_ms %.2f\n", reporter.signInMedian);
    benchmark::Shutdown();
    return 0;
}
