// Throughput of the envelope primitives next to OpenSSL's own CBC in the same run, and the cost of
// the key exchange's arithmetic. Prints "ratio NAME VALUE" and "figure NAME VALUE" lines at the end.

#include "halyard/crypto/aes.h"
#include "halyard/crypto/aes_ni.h"
#include "halyard/crypto/arithmetic.h"
#include "halyard/crypto/envelope.h"
#include "halyard/crypto/published_constants.h"
#include "halyard/crypto/seal_pool.h"
#include "halyard/util/random.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace Halyard;
using namespace Halyard::Encryption;

namespace {

constexpr size_t BufferSize = 512 * 1024;

std::vector<uint8_t> RandomVector(size_t n) {
    std::vector<uint8_t> v(n);
    Helpers::RandomBytes(v);
    return v;
}

struct Buffers {
    std::vector<uint8_t> data = RandomVector(BufferSize), out = std::vector<uint8_t>(BufferSize),
                         key = RandomVector(32), iv = RandomVector(32), authKey = RandomVector(256);
};

Buffers& Shared() {
    static Buffers buffers;
    return buffers;
}

void BM_AesCbcEncrypt(benchmark::State& state) {
    auto& b = Shared();
    for (auto _ : state) {
        CipherContext cbc(Aes256Cbc(), b.key, std::span(b.iv).first(16), true);
        cbc.Update(b.data.data(), b.out.data(), b.data.size());
        benchmark::DoNotOptimize(b.out.data());
    }
    state.SetBytesProcessed(state.iterations() * BufferSize);
}

void BM_AesIgeEncrypt(benchmark::State& state) {
    auto& b = Shared();
    for (auto _ : state) {
        AES_IGE_EncryptDecrypt(b.data, b.out, b.key, b.iv, true);
        benchmark::DoNotOptimize(b.out.data());
    }
    state.SetBytesProcessed(state.iterations() * BufferSize);
}

void BM_AesIgeDecrypt(benchmark::State& state) {
    auto& b = Shared();
    for (auto _ : state) {
        AES_IGE_EncryptDecrypt(b.data, b.out, b.key, b.iv, false);
        benchmark::DoNotOptimize(b.out.data());
    }
    state.SetBytesProcessed(state.iterations() * BufferSize);
}

// The EVP-only paths, used on processors without AES instructions.
void BM_AesIgeEncryptEvp(benchmark::State& state) {
    Detail::UseHardwareAes(false);
    BM_AesIgeEncrypt(state);
    Detail::UseHardwareAes(true);
}

void BM_AesIgeDecryptEvp(benchmark::State& state) {
    Detail::UseHardwareAes(false);
    BM_AesIgeDecrypt(state);
    Detail::UseHardwareAes(true);
}

// The sender's and the receiver's whole envelope work on one 512 KiB message.
void BM_EnvelopeEncryptAndVerify(benchmark::State& state) {
    auto& b = Shared();
    Sha256 sendSha, recvSha;
    std::vector<uint8_t> plaintext(BufferSize - 256);
    std::memset(plaintext.data(), 0, 32);
    int32_t length = static_cast<int32_t>(plaintext.size() - 32);
    std::memcpy(plaintext.data() + 28, &length, 4);
    for (auto _ : state) {
        auto packet = EncryptMessagePacket(plaintext, 1, b.authKey, ClientToServer, sendSha);
        auto message = DecryptMessagePacket(packet, b.authKey, ClientToServer, recvSha);
        benchmark::DoNotOptimize(message.bodyLength);
    }
    state.SetBytesProcessed(state.iterations() * BufferSize);
}

// The limit for the envelope: what the sender and receiver would pay with CBC - one SHA-256 and
// one CBC pass each.
void BM_Sha256AndCbc(benchmark::State& state) {
    auto& b = Shared();
    Sha256 sha;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            sha.Update(b.data);
            benchmark::DoNotOptimize(sha.Final());
            CipherContext cbc(Aes256Cbc(), b.key, std::span(b.iv).first(16), true);
            cbc.Update(b.data.data(), b.out.data(), b.data.size());
            benchmark::DoNotOptimize(b.out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * BufferSize);
}

// Sealing a run of messages of range(0) bytes on the caller's thread, and (below) on a pool of two
// workers with eight in flight, handed back in order on an io_context: where the second overtakes
// the first is where a sender gains from the pool.
std::vector<uint8_t> SealPlaintext(size_t size) {
    std::vector<uint8_t> plaintext(32 + size);
    Helpers::RandomBytes(plaintext);
    int32_t length = static_cast<int32_t>(size);
    std::memcpy(plaintext.data() + 28, &length, 4);
    return plaintext;
}

constexpr int SealRun = 64;

void BM_SealDirect(benchmark::State& state) {
    auto& b = Shared();
    auto plaintext = SealPlaintext(static_cast<size_t>(state.range(0)));
    Sha256 sha;
    for (auto _ : state)
        for (int i = 0; i < SealRun; ++i)
            benchmark::DoNotOptimize(EncryptMessagePacket(plaintext, 1, b.authKey, ClientToServer, sha));
    state.SetBytesProcessed(state.iterations() * SealRun * state.range(0));
}

void BM_SealPooled(benchmark::State& state) {
    auto& b = Shared();
    auto plaintext = SealPlaintext(static_cast<size_t>(state.range(0)));
    SealPool pool(2);
    boost::asio::io_context io;
    OrderedSeals<std::vector<uint8_t>> seals(pool, io.get_executor());
    auto submit = [&] {
        seals.Submit([&] {
            thread_local Sha256 sha;
            return EncryptMessagePacket(plaintext, 1, b.authKey, ClientToServer, sha);
        });
    };
    auto run = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 8; ++i)
            submit();
        for (int i = 0; i < SealRun; ++i) {
            benchmark::DoNotOptimize(co_await seals.Next());
            if (i + 8 < SealRun)
                submit();
        }
    };
    for (auto _ : state) {
        auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
        io.run();
        io.restart();
        done.get();
    }
    state.SetBytesProcessed(state.iterations() * SealRun * state.range(0));
}

// One short hash with a fresh context, as the key derivations do: the fixed cost of a digest.
void BM_Sha256Short(benchmark::State& state) {
    auto& b = Shared();
    auto data = std::span(b.data).first(64);
    for (auto _ : state)
        benchmark::DoNotOptimize(Sha256::Hash({data}));
}

uint64_t RandomPrime(int bits) {
    for (;;) {
        uint64_t candidate =
            (static_cast<uint64_t>(Helpers::RandomLong()) >> (64 - bits)) | (1ULL << (bits - 1)) | 1;
        if (Helpers::IsProbablePrime(BigInteger(candidate)))
            return candidate;
    }
}

void BM_PQFactorize(benchmark::State& state) {
    // As halyard-testdc draws them: a 31-bit prime times a 32-bit one.
    std::vector<uint64_t> semiprimes;
    for (int i = 0; i < 40; ++i)
        semiprimes.push_back(RandomPrime(31) * RandomPrime(32));
    std::vector<double> times;
    size_t next = 0;
    for (auto _ : state) {
        uint64_t pq = semiprimes[next++ % semiprimes.size()];
        auto start = std::chrono::steady_clock::now();
        uint64_t p = Helpers::PQFactorize(pq);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (p <= 1 || pq % p != 0)
            state.SkipWithError("factorisation failed");
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
}

// The limit for the factorisation: the g^b mod p of the key exchange, with a 2048-bit b.
void BM_ModExp2048(benchmark::State& state) {
    auto prime = BigInteger::FromHex(PublishedDhPrimeHex);
    BigInteger g(3);
    auto exponent = BigInteger::FromBigEndian(RandomVector(256));
    for (auto _ : state)
        benchmark::DoNotOptimize(g.ModPow(exponent, prime));
}

void BM_IsProbablePrime2048(benchmark::State& state) {
    auto prime = BigInteger::FromHex(PublishedDhPrimeHex);
    Helpers::MillerRabinIterations = 64;
    for (auto _ : state)
        benchmark::DoNotOptimize(Helpers::IsProbablePrime(prime));
}

BENCHMARK(BM_AesCbcEncrypt)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_AesIgeEncrypt)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_AesIgeDecrypt)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_AesIgeEncryptEvp)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_AesIgeDecryptEvp)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_EnvelopeEncryptAndVerify)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Sha256AndCbc)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Sha256Short)->Repetitions(5);
BENCHMARK(BM_SealDirect)
    ->RangeMultiplier(4)
    ->Range(1024, 512 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_SealPooled)
    ->RangeMultiplier(4)
    ->Range(1024, 512 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PQFactorize)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_ModExp2048)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_IsProbablePrime2048)->Unit(benchmark::kMillisecond)->Iterations(10);

// Keeps the minimum real time per benchmark (the least disturbed repetition on a shared machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best;
    std::map<std::string, double> counters;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            std::string name = run.run_name.function_name;
            if (name.rfind("BM_Seal", 0) == 0)
                name += "/" + run.run_name.args;
            double t = run.GetAdjustedRealTime();
            auto it = best.find(name);
            if (it == best.end() || t < it->second)
                best[name] = t;
            for (const auto& [key, counter] : run.counters)
                counters[name + "." + key] = counter.value;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* label, const char* limit, const char* measured) {
        if (reporter.best.count(limit) && reporter.best.count(measured) && reporter.best[measured] > 0)
            std::printf("ratio %s %.3f\n", label, reporter.best[limit] / reporter.best[measured]);
    };
    // The console reporter leaves a colour reset at the start of the next line.
    std::fflush(stdout);
    std::printf("\n");
    // The headline figure takes the slower IGE direction.
    if (reporter.best.count("BM_AesIgeEncrypt") && reporter.best.count("BM_AesIgeDecrypt"))
        reporter.best["IgeSlowerDirection"] =
            std::max(reporter.best["BM_AesIgeEncrypt"], reporter.best["BM_AesIgeDecrypt"]);
    ratio("aes_ige_vs_cbc", "BM_AesCbcEncrypt", "IgeSlowerDirection");
    ratio("aes_ige_encrypt_vs_cbc", "BM_AesCbcEncrypt", "BM_AesIgeEncrypt");
    ratio("aes_ige_decrypt_vs_cbc", "BM_AesCbcEncrypt", "BM_AesIgeDecrypt");
    ratio("aes_ige_encrypt_evp_vs_cbc", "BM_AesCbcEncrypt", "BM_AesIgeEncryptEvp");
    ratio("aes_ige_decrypt_evp_vs_cbc", "BM_AesCbcEncrypt", "BM_AesIgeDecryptEvp");
    ratio("envelope_vs_sha256_cbc", "BM_Sha256AndCbc", "BM_EnvelopeEncryptAndVerify");
    // The median over the 40 values against the least disturbed exponentiation, both in ms.
    if (reporter.counters.count("BM_PQFactorize.median_ms") && reporter.best.count("BM_ModExp2048") &&
        reporter.best["BM_ModExp2048"] > 0)
        std::printf("ratio pq_factorize_vs_modexp_2048 %.3f\n",
                    reporter.counters["BM_PQFactorize.median_ms"] / reporter.best["BM_ModExp2048"]);
    if (reporter.counters.count("BM_PQFactorize.median_ms"))
        std::printf("figure pq_factorize_median_ms %.3f\n", reporter.counters["BM_PQFactorize.median_ms"]);
    // Above 1: the pool seals a run of messages of that size faster than the sender's own thread.
    for (int size : {1024, 4096, 16384, 65536, 262144, 524288}) {
        std::string direct = "BM_SealDirect/" + std::to_string(size),
                    pooled = "BM_SealPooled/" + std::to_string(size);
        if (reporter.best.count(direct) && reporter.best.count(pooled) && reporter.best[pooled] > 0)
            std::printf("figure seal_pool2_vs_direct_%dk %.2f\n", size / 1024,
                        reporter.best[direct] / reporter.best[pooled]);
    }
    if (reporter.best.count("BM_Sha256Short"))
        std::printf("figure sha256_short_hash_ns %.0f\n", reporter.best["BM_Sha256Short"]);
    if (reporter.best.count("BM_IsProbablePrime2048"))
        std::printf("figure is_probable_prime_2048_ms %.3f\n", reporter.best["BM_IsProbablePrime2048"]);
    benchmark::Shutdown();
    return 0;
}
