// Session saves and loads, next to the cryptographic floor of a save (SHA-256 and AES-CBC over the
// same bytes). Prints "ratio NAME VALUE" and "figure NAME VALUE" lines at the end.

#include "halyard/session/session.h"
#include "halyard/session/session_block.h"
#include "halyard/session/session_store.h"

#include "halyard/tl/schema/types.h"
#include "halyard/util/log.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <unistd.h>

using namespace Halyard;

namespace {

const std::vector<uint8_t> Key(16, 0x42);

std::shared_ptr<TL::DcOption> Option(int id, std::string ip, uint32_t flags) {
    auto option = std::make_shared<TL::DcOption>();
    option->flags = static_cast<decltype(option->flags)>(flags);
    option->id = id;
    option->ip_address = std::move(ip);
    option->port = 443;
    return option;
}

// About what a signed-in announcer run keeps: the main DC and its media side, a few salts, the
// server's option list.
void Fill(Session& session) {
    session.ApiId = 12345;
    session.UserId = 7000000001;
    session.MainDC = 2;
    auto dc = std::make_shared<DCSession>();
    dc->AuthKey.assign(256, 0x17);
    dc->Salt = 0x1122334455667788;
    dc->Salts.emplace();
    for (int i = 0; i < 8; ++i)
        (*dc->Salts)[TL::FromUnixSeconds(1766206800 + 1800 * i)] = 0x0102030405060708 * (i + 1);
    dc->DataCenter = Option(2, "149.154.167.50", 0);
    dc->Layer = 203;
    auto media = std::make_shared<DCSession>();
    media->AuthKey = dc->AuthKey;
    media->DataCenter = Option(2, "149.154.167.151", 2);
    session.DCSessions[2] = dc;
    session.DCSessions[-2] = media;
    session.DcOptions.emplace();
    for (int i = 0; i < 20; ++i)
        session.DcOptions->push_back(
            Option(i % 5 + 1, "149.154.167." + std::to_string(100 + i), i % 3 == 0 ? 2 : 0));
}

std::shared_ptr<Session> MemorySession() {
    auto session = Session::LoadOrCreate(std::make_unique<MemorySessionStream>(), Key);
    Fill(*session);
    return session;
}

void BM_SessionSaveMemory(benchmark::State& state) {
    auto session = MemorySession();
    for (auto _ : state)
        session->Save();
    state.SetBytesProcessed(state.iterations() * int64_t(session->ToJson().size()));
}
BENCHMARK(BM_SessionSaveMemory)->Repetitions(5);

// The floor: digest and encrypt the same number of bytes, no JSON.
void BM_Sha256AndCbc(benchmark::State& state) {
    auto session = MemorySession();
    std::string json = session->ToJson();
    AesCbc aes(Key);
    std::vector<uint8_t> buffer(SessionBlockLength(json.size()));
    for (auto _ : state) {
        size_t n = EncodeSessionBlock(aes, buffer, json);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(json.size()));
}
BENCHMARK(BM_Sha256AndCbc)->Repetitions(5);

void BM_SessionLoadMemory(benchmark::State& state) {
    auto session = MemorySession();
    session->Save();
    auto bytes = static_cast<MemorySessionStream*>(session->Store())->Data();
    for (auto _ : state) {
        auto loaded = Session::LoadOrCreate(std::make_unique<MemorySessionStream>(bytes), Key);
        benchmark::DoNotOptimize(loaded.get());
    }
}
BENCHMARK(BM_SessionLoadMemory)->Repetitions(5);

// A save to the real file: two flushes to disk, so this measures the disk.
void BM_SessionSaveFile(benchmark::State& state) {
    char dir[] = "/tmp/halyard-bench-XXXXXX";
    if (!::mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string path = std::string(dir) + "/Halyard.session";
    {
        auto session = Session::LoadOrCreate(std::make_unique<SessionStore>(path), Key);
        Fill(*session);
        for (auto _ : state)
            session->Save();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionSaveFile)->Unit(benchmark::kMillisecond)->Iterations(50);

// Without colours, so that the summary lines start at the beginning of a line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    std::map<std::string, double> best; // least disturbed repetition, in the benchmark's unit

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            std::string name = run.run_name.function_name;
            double t = run.GetAdjustedRealTime();
            auto it = best.find(name);
            if (it == best.end() || t < it->second)
                best[name] = t;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    Helpers::SetLog([](int, std::string_view) {});
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& best = reporter.best;
    if (best.count("BM_Sha256AndCbc") && best.count("BM_SessionSaveMemory"))
        std::printf("ratio session_save_vs_sha256_cbc %.3f\n",
                    best["BM_Sha256AndCbc"] / best["BM_SessionSaveMemory"]);
    if (best.count("BM_SessionSaveMemory"))
        std::printf("figure session_save_memory_us %.3f\n", best["BM_SessionSaveMemory"] / 1000.0);
    if (best.count("BM_SessionLoadMemory"))
        std::printf("figure session_load_memory_us %.3f\n", best["BM_SessionLoadMemory"] / 1000.0);
    if (best.count("BM_SessionSaveFile"))
        std::printf("figure session_save_file_ms %.3f\n", best["BM_SessionSaveFile"]);
    benchmark::Shutdown();
    return 0;
}
