// A 256 MiB upload to halyard-testdc on loopback next to the per-byte cost of the crypto it
// cannot avoid (IGE for the envelope, SHA-256 for its message key, CTR for the obfuscated
// transport), and the upload's peak resident memory. The data centre runs in a forked child, so
// the parts it keeps in memory do not count towards the client's figure.

#include "halyard/client/client.h"
#include "halyard/crypto/aes.h"
#include "halyard/crypto/hash.h"
#include "halyard/crypto/obfuscation.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/errors.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"
#include "halyard/util/stream.h"
#include "testdc/server.h"
#include "tests/support/testdc_client_config.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace Halyard;

namespace {

constexpr int64_t UploadSize = 256LL * 1024 * 1024;
constexpr size_t ChunkSize = 512 * 1024; // one upload part

// Pseudo-random bytes produced on demand from a small random block read at a shifting offset, so
// the package never sits in memory as a whole and making it costs little next to the upload.
class GeneratedStream : public IStream {
public:
    explicit GeneratedStream(int64_t length) : length_(length), block_(BlockSize) {
        Helpers::RandomBytes(block_);
    }
    bool CanWrite() const override { return false; }
    bool CanSeek() const override { return true; }
    int64_t Length() const override { return length_; }
    int64_t Position() const override { return position_; }
    void Seek(int64_t position) override { position_ = position; }
    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        co_return ReadSomeNow(buffer);
    }
    // Plain memory, like a file: the upload may read it on a worker.
    bool ReadsWithoutWaiting() const override { return true; }
    size_t ReadSomeNow(std::span<uint8_t> buffer) override {
        size_t n = static_cast<size_t>(std::min<int64_t>(int64_t(buffer.size()), length_ - position_));
        size_t done = 0;
        while (done < n) {
            // An odd stride keeps neighbouring parts from repeating each other's bytes.
            size_t offset = static_cast<size_t>((position_ + int64_t(done)) * 7 % int64_t(BlockSize));
            size_t take = std::min(n - done, BlockSize - offset);
            std::memcpy(buffer.data() + done, block_.data() + offset, take);
            done += take;
        }
        position_ += int64_t(n);
        return n;
    }
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t>) override {
        throw NotImplementedError("GeneratedStream is read-only");
    }

private:
    static constexpr size_t BlockSize = 1024 * 1024 + 4093;
    int64_t length_;
    int64_t position_ = 0;
    std::vector<uint8_t> block_;
};

long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stol(line.substr(n + 1));
    return -1;
}

// Starts the peak-resident counter afresh, so it covers only what follows.
bool ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// The data centre in a child process; it serves until the parent's end of the pipe closes.
struct ChildDataCentre {
    pid_t pid = -1;
    int keepAlive = -1;
    std::string address, keysPath;
    std::filesystem::path dir;

    void Start() {
        dir = std::filesystem::temp_directory_path() / ("halyard-upload-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        int info[2], alive[2];
        if (::pipe(info) != 0 || ::pipe(alive) != 0)
            std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::close(info[0]);
            ::close(alive[1]);
            HalyardTestDC::ServerOptions options;
            options.stateDir = dir / "dc";
            options.ipv6 = false;
            options.http = false;
            HalyardTestDC::Server server(options);
            server.Start();
            std::string text = server.ServerAddress() + "\n" + server.PublicKeysPath().string() + "\n";
            if (::write(info[1], text.data(), text.size()) != ssize_t(text.size()))
                std::_Exit(1);
            ::close(info[1]);
            char c;
            while (::read(alive[0], &c, 1) > 0) {
            }
            server.Stop();
            std::_Exit(0);
        }
        ::close(info[1]);
        ::close(alive[0]);
        keepAlive = alive[1];
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = ::read(info[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        ::close(info[0]);
        auto newline = text.find('\n');
        if (newline == std::string::npos) {
            std::fprintf(stderr, "the data centre did not start\n");
            std::exit(1);
        }
        address = text.substr(0, newline);
        keysPath = text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
    }
    ~ChildDataCentre() {
        if (pid <= 0)
            return;
        ::close(keepAlive);
        ::waitpid(pid, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

ChildDataCentre& DataCentre() {
    static ChildDataCentre dc;
    return dc;
}

struct UploadSetup {
    boost::asio::io_context io;
    std::unique_ptr<Client> client;

    UploadSetup() {
        auto& dc = DataCentre();
        ::setenv("HALYARD_SERVER_KEYS", dc.keysPath.c_str(), 1);
        std::string address = dc.address;
        std::string sessionPath = (dc.dir / "bench.session").string();
        client = std::make_unique<Client>(io.get_executor(),
                                          HalyardTest::TestDcClientConfig(address, sessionPath));
        Run(client->LoginBotIfNeeded());
        // Opens the media connection (its key exchange), which is not part of the throughput.
        Run(client->UploadFileAsync(std::make_unique<GeneratedStream>(int64_t(ChunkSize)), "warmup.bin"));
    }

    template <typename T> T Run(boost::asio::awaitable<T> op) {
        auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io.run_one();
        return future.get();
    }
};

UploadSetup& Upload() {
    static UploadSetup setup;
    return setup;
}

double peakRssMib = -1, baselineRssMib = -1;

// CPU seconds (user + system) a process has used so far, from /proc/PID/stat.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

void BM_Upload256MiB(benchmark::State& state) {
    UploadSetup& s = Upload();
    for (auto _ : state) {
        state.PauseTiming();
        double before = double(StatusKib("VmRSS")) / 1024;
        bool reset = ResetPeakRss();
        double clientCpu = ProcessCpuSeconds(::getpid()), dcCpu = ProcessCpuSeconds(DataCentre().pid);
        state.ResumeTiming();
        auto file =
            s.Run(s.client->UploadFileAsync(std::make_unique<GeneratedStream>(UploadSize), "package.ipa"));
        state.PauseTiming();
        auto big = std::dynamic_pointer_cast<TL::InputFileBig>(file);
        if (!big || big->parts != int(UploadSize / ChunkSize))
            state.SkipWithError("the upload did not come back as the expected big file");
        // Where the wall time goes: both sides' CPU, next to it in the console output.
        state.counters["client_cpu_s"] = ProcessCpuSeconds(::getpid()) - clientCpu;
        state.counters["dc_cpu_s"] = ProcessCpuSeconds(DataCentre().pid) - dcCpu;
        double peak = reset ? double(StatusKib("VmHWM")) / 1024 : -1;
        if (peak > peakRssMib) {
            peakRssMib = peak;
            baselineRssMib = before;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * UploadSize);
}
// As many repetitions as each crypto primitive gets, so that both sides of the ratio are the best
// of the same number of tries (other load on a shared machine slows the threads of an upload for
// seconds at a time).
BENCHMARK(BM_Upload256MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

// The per-byte limit: each primitive over one part's worth of bytes.
struct CryptoBuffers {
    std::vector<uint8_t> data = std::vector<uint8_t>(ChunkSize), key = std::vector<uint8_t>(32),
                         iv = std::vector<uint8_t>(32);
    CryptoBuffers() {
        Helpers::RandomBytes(data);
        Helpers::RandomBytes(key);
        Helpers::RandomBytes(iv);
    }
};

CryptoBuffers& Buffers() {
    static CryptoBuffers buffers;
    return buffers;
}

void BM_AesIge(benchmark::State& state) {
    auto& b = Buffers();
    for (auto _ : state) {
        Encryption::AES_IGE_EncryptDecrypt(b.data, b.data, b.key, b.iv, true);
        benchmark::DoNotOptimize(b.data.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(ChunkSize));
}

void BM_Sha256(benchmark::State& state) {
    auto& b = Buffers();
    Sha256 sha;
    for (auto _ : state) {
        sha.Update(b.data);
        auto digest = sha.Final();
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(ChunkSize));
}

void BM_AesCtr(benchmark::State& state) {
    auto& b = Buffers();
    Encryption::AesCtr ctr(b.key, std::span(b.iv).first(16));
    for (auto _ : state) {
        ctr.EncryptDecrypt(b.data);
        benchmark::DoNotOptimize(b.data.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(ChunkSize));
}
BENCHMARK(BM_AesIge)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Sha256)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_AesCtr)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();

// Keeps the best throughput per benchmark (the least disturbed repetition on a shared machine).
class ThroughputReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> bytesPerSecond;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred)
                continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            double& best = bytesPerSecond[run.run_name.function_name];
            best = std::max(best, double(it->second));
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    // Forked before anything starts a thread.
    DataCentre().Start();
    Helpers::SetLog([](int level, std::string_view text) {
        if (level >= 4)
            std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
    });
    benchmark::Initialize(&argc, argv);
    ThroughputReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The console reporter leaves a colour reset at the start of the next line.
    std::fflush(stdout);
    std::printf("\n");
    auto& t = reporter.bytesPerSecond;
    const double mib = 1024.0 * 1024.0;
    if (t["BM_AesIge"] > 0 && t["BM_Sha256"] > 0 && t["BM_AesCtr"] > 0) {
        double limit = 1 / (1 / t["BM_AesIge"] + 1 / t["BM_Sha256"] + 1 / t["BM_AesCtr"]);
        std::printf("figure crypto_limit_mib_per_s %.1f\n", limit / mib);
        if (t["BM_Upload256MiB"] > 0) {
            std::printf("figure upload_mib_per_s %.1f\n", t["BM_Upload256MiB"] / mib);
            std::printf("ratio upload_vs_crypto_limit %.3f\n", t["BM_Upload256MiB"] / limit);
        }
    }
    if (peakRssMib >= 0) {
        std::printf("figure upload_peak_rss_mib %.1f\n", peakRssMib);
        std::printf("figure upload_rss_before_mib %.1f\n", baselineRssMib);
    }
    benchmark::Shutdown();
    return 0;
}
