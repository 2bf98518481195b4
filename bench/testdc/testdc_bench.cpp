// One connection's receive path on the data centre (CTR, IGE decryption, msg_key check, TL read,
// part storage, and the answer it sends) against the client's send path for the same upload part
// (TL write, padding, msg_key, IGE encryption, CTR). Prints "ratio testdc_receive_vs_client_send V":
// above 1 means the data centre keeps up with a client.

#include "halyard/crypto/envelope.h"
#include "halyard/crypto/obfuscation.h"
#include "halyard/crypto/seal_pool.h"
#include "halyard/util/random.h"
#include "testdc/key_exchange.h"
#include "testdc/packet_handler.h"
#include "testdc/part_bytes.h"
#include "testdc/transport.h"
#include "testdc/wire.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

using namespace HalyardTestDC;
namespace Enc = Halyard::Encryption;

constexpr size_t PartSize = 524288;

struct Peer {
    std::array<uint8_t, 256> key{};
    int64_t keyId = 0, salt = 0, sessionId = 0, lastMsgId = 0;
    int32_t count = 0;
    Halyard::Sha256 sha;
    std::vector<uint8_t> part = std::vector<uint8_t>(PartSize, 0x5a);

    int64_t NextMsgId() {
        using namespace std::chrono;
        int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
        int64_t id = (((ns / 1000000000) << 32) | (((ns % 1000000000) << 32) / 1000000000)) & ~int64_t{3};
        lastMsgId = id > lastMsgId ? id : lastMsgId + 4;
        return lastMsgId;
    }

    // What a client does to send one upload part: the frame, through the send cipher.
    std::vector<uint8_t> SendPart(Enc::AesCtr& ctr, int partNo) {
        WireWriter body;
        body.UInt(0xb304a621).Long(77).Int(partNo).Bytes(part);
        WireWriter plain;
        plain.Long(salt).Long(sessionId).Long(NextMsgId()).Int(2 * count++ + 1);
        plain.Int(static_cast<int32_t>(body.Size())).Raw(body.Data());
        auto packet = Enc::EncryptMessagePacket(plain.Data(), keyId, key, Enc::ClientToServer, sha);
        auto frame = EncodeFrame(Framing::Intermediate, packet);
        ctr.EncryptDecrypt(frame);
        return frame;
    }
};

void BM_ClientSendPath(benchmark::State& state) {
    Peer peer;
    Halyard::Helpers::RandomBytes(peer.key);
    std::array<uint8_t, 32> k{};
    std::array<uint8_t, 16> iv{};
    Enc::AesCtr ctr(k, iv);
    int n = 0;
    for (auto _ : state) {
        auto frame = peer.SendPart(ctr, n++ % 20);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PartSize));
}

void BM_ServerReceivePath(benchmark::State& state) {
    FaultSet faults;
    Records records("");
    Settings settings;
    settings.apiId = 1;
    settings.botTokens = {"1:bench"};
    World world(settings, faults, records);
    SessionTable sessions;
    KeyExchangeFactory none;
    Peer peer;
    Halyard::Helpers::RandomBytes(peer.key);
    peer.salt = Halyard::Helpers::RandomLong();
    peer.sessionId = Halyard::Helpers::RandomLong();
    AuthKeyRecord& rec = world.AddKey(2, peer.key, peer.salt);
    world.SignIn(rec, 1);
    peer.keyId = rec.id;
    ServerSession& session = *sessions.Get(world, 2, world.FindKey(2, rec.id), peer.sessionId);
    bool inited = true;
    (void)inited;
    // The session starts initialised, as after initConnection.
    {
        WireWriter init;
        init.UInt(0xc1cd5ea9).UInt(0).Int(1);
        for (int i = 0; i < 6; ++i)
            init.String("x");
        init.UInt(0xc4f9186b);
        session.Handle(peer.salt, peer.NextMsgId(), 2 * peer.count++ + 1, init.Data());
        session.TakeOutgoing();
    }
    PacketHandler handler(world, sessions, none, 2, false);
    std::array<uint8_t, 32> k{};
    std::array<uint8_t, 16> iv{};
    Enc::AesCtr clientCtr(k, iv), serverCtr(k, iv);
    // As the connection does: the frame buffer is handed over with the packet, so the stored part
    // borrows it, and the next frame gets a new buffer while the old one is held.
    auto buffer = std::make_shared<PartBytes>();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto frame = peer.SendPart(clientCtr, n++ % 20);
        state.ResumeTiming();
        // What the connection does with the bytes it reads: length, payload, packet, answer.
        serverCtr.EncryptDecrypt(std::span(frame).first(4));
        size_t len =
            size_t(frame[0]) | size_t(frame[1]) << 8 | size_t(frame[2]) << 16 | size_t(frame[3]) << 24;
        if (buffer.use_count() > 1)
            buffer = std::make_shared<PartBytes>();
        buffer->assign(frame.begin() + 4, frame.begin() + 4 + static_cast<std::ptrdiff_t>(len));
        serverCtr.EncryptDecrypt(*buffer);
        PacketResult res = handler.Handle(*buffer, buffer);
        if (!res.boundSession || res.session.drop)
            state.SkipWithError("the data centre refused the part");
        auto answer = handler.Flush(*res.boundSession);
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PartSize));
}

// Opening a run of encrypted packets of range(0) bytes (decryption and msg_key check, in place, on
// a fresh copy as a connection reads one) on the connection's thread, and on a pool of two with
// eight in flight, handed back in order: where the data centre's pool starts to pay.
constexpr int OpenRun = 64;

struct OpenInput {
    std::array<uint8_t, 256> key{};
    std::vector<uint8_t> packet;
    explicit OpenInput(size_t size) {
        Halyard::Helpers::RandomBytes(key);
        std::vector<uint8_t> plain(32 + size);
        Halyard::Helpers::RandomBytes(plain);
        int32_t length = static_cast<int32_t>(size);
        std::memcpy(plain.data() + 28, &length, 4);
        Halyard::Sha256 sha;
        packet = Enc::EncryptMessagePacket(plain, 1, key, Enc::ClientToServer, sha);
    }
};

void BM_OpenDirect(benchmark::State& state) {
    OpenInput in(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        for (int i = 0; i < OpenRun; ++i) {
            auto copy = std::make_shared<PartBytes>(in.packet.begin(), in.packet.end());
            auto opened = PacketHandler::OpenAhead(*copy, in.key);
            if (opened.error)
                state.SkipWithError("the packet did not open");
            benchmark::DoNotOptimize(opened.message.msgId);
        }
    state.SetBytesProcessed(state.iterations() * OpenRun * state.range(0));
}

void BM_OpenPooled(benchmark::State& state) {
    OpenInput in(static_cast<size_t>(state.range(0)));
    Enc::SealPool pool(2);
    boost::asio::io_context io;
    Enc::OrderedSeals<OpenedAhead> opens(pool, io.get_executor());
    auto submit = [&] {
        auto copy = std::make_shared<PartBytes>(in.packet.begin(), in.packet.end());
        opens.Submit([copy, &in] { return PacketHandler::OpenAhead(*copy, in.key); });
    };
    bool failed = false;
    auto run = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 8; ++i)
            submit();
        for (int i = 0; i < OpenRun; ++i) {
            auto opened = co_await opens.Next();
            failed = failed || opened.error;
            if (i + 8 < OpenRun)
                submit();
        }
    };
    for (auto _ : state) {
        auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
        io.run();
        io.restart();
        done.get();
    }
    if (failed)
        state.SkipWithError("a packet did not open");
    state.SetBytesProcessed(state.iterations() * OpenRun * state.range(0));
}

BENCHMARK(BM_OpenDirect)
    ->RangeMultiplier(4)
    ->Range(1024, 512 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_OpenPooled)
    ->RangeMultiplier(4)
    ->Range(1024, 512 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK(BM_ClientSendPath)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_ServerReceivePath)->Unit(benchmark::kMicrosecond)->Repetitions(5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            std::string name = run.run_name.function_name;
            if (name.rfind("BM_Open", 0) == 0)
                name += "/" + run.run_name.args;
            double t = run.GetAdjustedRealTime();
            if (!best.count(name) || t < best[name])
                best[name] = t;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    std::printf("\n");
    auto& b = reporter.best;
    if (b.count("BM_ClientSendPath") && b.count("BM_ServerReceivePath") && b["BM_ServerReceivePath"] > 0) {
        std::printf("ratio testdc_receive_vs_client_send %.3f\n",
                    b["BM_ClientSendPath"] / b["BM_ServerReceivePath"]);
        std::printf("figure testdc_receive_part_us %.1f\n", b["BM_ServerReceivePath"]);
        std::printf("figure client_send_part_us %.1f\n", b["BM_ClientSendPath"]);
    }
    // Above 1: the pool opens a run of packets of that size faster than the connection's thread.
    for (int size : {1024, 4096, 16384, 65536, 262144, 524288}) {
        std::string direct = "BM_OpenDirect/" + std::to_string(size),
                    pooled = "BM_OpenPooled/" + std::to_string(size);
        if (b.count(direct) && b.count(pooled) && b[pooled] > 0)
            std::printf("figure testdc_open_pool2_vs_direct_%dk %.2f\n", size / 1024, b[direct] / b[pooled]);
    }
    benchmark::Shutdown();
    return 0;
}
