// Writing and reading back typical traffic, next to memcpy of the file part's size as the limit.
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

using namespace TL;

namespace {

constexpr std::size_t PartSize = 512 * 1024;

std::shared_ptr<Methods::Upload_SaveFilePart> FilePart() {
    auto r = std::make_shared<Methods::Upload_SaveFilePart>();
    r->file_id = 0x1122334455667788;
    r->file_part = 3;
    r->bytes.assign(PartSize, 0x5A);
    return r;
}

std::shared_ptr<Methods::Messages_SendMultiMedia> MultiMedia() {
    auto r = std::make_shared<Methods::Messages_SendMultiMedia>();
    auto peer = std::make_shared<InputPeerChannel>();
    peer->channel_id = 1000000001;
    peer->access_hash = -42;
    r->peer = peer;
    for (int i = 0; i < 10; ++i) {
        auto item = std::make_shared<InputSingleMedia>();
        auto media = std::make_shared<InputMediaUploadedDocument>();
        auto file = std::make_shared<InputFileBig>();
        file->id = i;
        file->parts = 40;
        file->name = "Brightwave-" + std::to_string(i) + ".ipa";
        media->flags = 0x14;
        media->file = file;
        media->thumb = std::make_shared<InputFile>();
        media->mime_type = "application/octet-stream";
        auto name = std::make_shared<DocumentAttributeFilename>();
        name->file_name = file->name;
        media->attributes.push_back(name);
        item->flags = 1;
        item->media = media;
        item->random_id = 77 + i;
        item->message =
            "Brightwave 2.4.1 for Tunewell 9.3 – changelog: fixed playback, faster search, new icons";
        for (int e = 0; e < 6; ++e) {
            auto bold = std::make_shared<MessageEntityBold>();
            bold->offset = e * 10;
            bold->length = 5;
            item->entities.push_back(bold);
        }
        auto url = std::make_shared<MessageEntityTextUrl>();
        url->offset = 2;
        url->length = 8;
        url->url = "https://example.invalid/brightwave";
        item->entities.push_back(url);
        r->multi_media.push_back(item);
    }
    return r;
}

std::shared_ptr<Config> BigConfig() {
    auto c = std::make_shared<Config>();
    c->date = FromUnixSeconds(1700000000);
    c->expires = FromUnixSeconds(1700003600);
    c->this_dc = 2;
    c->me_url_prefix = "https://t.me/";
    c->dc_txt_domain_name = "apv3.stel.com";
    for (int i = 0; i < 40; ++i) {
        auto o = std::make_shared<DcOption>();
        o->flags = (i % 3 == 0) ? 0x400 : 0;
        o->id = 1 + i % 5;
        o->ip_address = "149.154.167." + std::to_string(i);
        o->port = 443;
        if (o->flags & 0x400)
            o->secret.assign(16, static_cast<uint8_t>(i));
        c->dc_options.push_back(o);
    }
    return c;
}

std::vector<std::shared_ptr<UserBase>> Users() {
    std::vector<std::shared_ptr<UserBase>> users;
    for (int i = 0; i < 100; ++i) {
        auto u = std::make_shared<User>();
        u->flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x400000;
        u->flags2 = 0x1;
        u->id = 100000 + i;
        u->access_hash = i * 31;
        u->first_name = "First" + std::to_string(i);
        u->last_name = "Last" + std::to_string(i);
        u->username = "user" + std::to_string(i);
        u->phone = "4915112345" + std::to_string(i);
        auto photo = std::make_shared<UserProfilePhoto>();
        photo->photo_id = i;
        photo->stripped_thumb.assign(40, 1);
        photo->dc_id = 2;
        photo->flags = 0x2;
        u->photo = photo;
        auto status = std::make_shared<UserStatusOffline>();
        status->was_online = FromUnixSeconds(1700000000 + i);
        u->status = status;
        u->lang_code = "en";
        auto name = std::make_shared<Username>();
        name->flags = 0x2;
        name->username = u->username;
        u->usernames.push_back(name);
        users.push_back(u);
    }
    return users;
}

void Report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The written buffer is handed to the reader as a shared buffer, as a connection hands over the
// packet it received, so that large byte strings may borrow it; it is written into again only
// once nothing read from it holds it any more.
template <typename Make> void RoundTripObject(benchmark::State& state, Make make) {
    auto object = make();
    Writer probe;
    object->WriteTL(probe);
    std::size_t size = probe.Position();
    Writer w; // reused, as a connection reuses its send buffer (capacity from growth, not reserved)
    for (auto _ : state) {
        w.Clear();
        object->WriteTL(w);
        auto packet = std::make_shared<std::vector<uint8_t>>(w.Take());
        Reader r(*packet, packet);
        auto back = Serialization::ReadTLRequestOrObject(r);
        benchmark::DoNotOptimize(back);
        back.reset();
        if (packet.use_count() == 1)
            w.Buffer() = std::move(*packet);
    }
    Report(state, size);
}

void BM_SaveFilePart(benchmark::State& state) {
    RoundTripObject(state, FilePart);
}
void BM_SendMultiMedia(benchmark::State& state) {
    RoundTripObject(state, MultiMedia);
}
void BM_Config(benchmark::State& state) {
    RoundTripObject(state, BigConfig);
}

void BM_UserVector(benchmark::State& state) {
    auto users = Users();
    Writer probe;
    Serialization::WriteTLVector(probe, users);
    std::size_t size = probe.Position();
    Writer w;
    for (auto _ : state) {
        w.Clear();
        Serialization::WriteTLVector(w, users);
        Reader r(w.Data());
        auto back = Serialization::ReadTLVector<std::shared_ptr<UserBase>>(r);
        benchmark::DoNotOptimize(back);
    }
    Report(state, size);
}

// The limit for the file part: one memcpy of the same byte count. Writing copies the part once;
// reading it back borrows it (a reader that copied it would be held to 0.5).
void BM_MemcpyFilePart(benchmark::State& state) {
    Writer probe;
    FilePart()->WriteTL(probe);
    std::size_t size = probe.Position();
    std::vector<uint8_t> a(size, 1), b(size);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), size);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    Report(state, size);
}

// Keeps the least disturbed run of each benchmark (the machine is shared).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Best {
        double seconds = 0; // per iteration
        double bytes = 0;   // per iteration
    };
    std::map<std::string, Best> best;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto bytes = run.counters.find("bytes_per_second");
            double perIteration = bytes == run.counters.end() ? 0 : bytes->second.value * seconds;
            auto& b = best[run.run_name.function_name];
            if (b.seconds == 0 || seconds < b.seconds)
                b = Best{seconds, perIteration};
        }
    }
};

} // namespace

BENCHMARK(BM_SaveFilePart)->Repetitions(3);
BENCHMARK(BM_SendMultiMedia)->Repetitions(3);
BENCHMARK(BM_Config)->Repetitions(3);
BENCHMARK(BM_UserVector)->Repetitions(3);
BENCHMARK(BM_MemcpyFilePart)->Repetitions(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, b] : reporter.best)
        if (b.seconds > 0)
            std::printf("figure tl_%s_mb_per_s %.1f\nfigure tl_%s_objects_per_s %.0f\n", name.c_str() + 3,
                        b.bytes / b.seconds / 1e6, name.c_str() + 3, 1 / b.seconds);
    auto part = reporter.best.find("BM_SaveFilePart");
    auto limit = reporter.best.find("BM_MemcpyFilePart");
    if (part != reporter.best.end() && limit != reporter.best.end() && part->second.seconds > 0)
        std::printf("ratio tl_file_part_vs_memcpy %.3f\n", limit->second.seconds / part->second.seconds);
    benchmark::Shutdown();
    return 0;
}
