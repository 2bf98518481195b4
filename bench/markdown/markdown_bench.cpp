// Markdown conversion of dense changelogs from 64 KiB to 4 MiB. The conversion must stay linear, so
// the figure that matters is the time per input byte at 4 MiB over that at 64 KiB; it is printed as
// "ratio markdown_4MiB_vs_64KiB_per_byte VALUE" (1 means perfectly linear). A second input keeps
// one link open around the whole text, the shape that makes a backward search for the last open
// entity quadratic.

#include "halyard/text/markdown.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Every construct the converter knows, several times per line, including handles turned into
// profile links the way the announcer writes them.
std::string DenseChangelog(size_t bytes) {
    static const char* const lines[] = {
        "> \u2022 fixed _crash_ in `Player.cpp` on *iOS 17* (thanks "
        "[@some-user](https://github.com/some-user))\n",
        "\u2022 __faster__ start, ~old cache~ removed, ||secret|| flag, see "
        "[notes](https://example.com/n?id=1)\n",
        ">> \u2022 [@dev_one](https://github.com/dev-one) and [@x-y](https://github.com/x-y) \\*escaped\\* "
        "text\n",
        "```swift\r\nlet x = [1, 2] // *not bold* here\r\n```\r\n",
        "\u2022 emoji \U0001F3B5 and `inline *code*` then *bold _italic_ bold* and "
        "![img](https://e.com/i.png)\n",
    };
    std::string text;
    text.reserve(bytes);
    for (size_t k = 0;; ++k) {
        const std::string line = lines[k % std::size(lines)];
        if (text.size() + line.size() > bytes)
            break;
        text += line;
    }
    text.append(bytes - text.size(), 'x');
    return text;
}

// One link left open around everything: a converter that searches the entity list backwards for the
// last open entity walks over every closed one at each marker.
std::string OpenLinkAroundEverything(size_t bytes) {
    std::string text = "[";
    while (text.size() + 8 <= bytes)
        text += "*a* _b_\r";
    text.append(bytes - text.size(), 'x');
    return text;
}

void Convert(benchmark::State& state, const std::string& source) {
    size_t entities = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = source;
        state.ResumeTiming();
        auto result = Halyard::Markdown::MarkdownToEntities(nullptr, text, false, nullptr);
        entities = result ? result->size() : 0;
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["entities"] = static_cast<double>(entities);
}

void BM_MarkdownToEntities(benchmark::State& state) {
    Convert(state, DenseChangelog(static_cast<size_t>(state.range(0))));
}

void BM_MarkdownOpenLink(benchmark::State& state) {
    Convert(state, OpenLinkAroundEverything(static_cast<size_t>(state.range(0))));
}

BENCHMARK(BM_MarkdownOpenLink)
    ->Arg(64 << 10)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

BENCHMARK(BM_MarkdownToEntities)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

// Keeps the fastest time per iteration of each benchmark, in nanoseconds.
class BestReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const double ns =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto [it, added] = best.try_emplace(run.run_name.str(), ns);
            if (!added && ns < it->second)
                it->second = ns;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time per byte at 4 MiB over that at 64 KiB, from the fastest repetition of each.
    auto perByteRatio = [&](const std::string& name, const char* label) {
        const std::string small = name + "/65536/repeats:5", large = name + "/4194304/repeats:5";
        if (!reporter.best.count(small) || !reporter.best.count(large))
            return;
        const double perByteSmall = reporter.best[small] / 65536.0;
        const double perByteLarge = reporter.best[large] / 4194304.0;
        std::printf("figure %s_64KiB_ns_per_byte %.3f\n", label, perByteSmall);
        std::printf("figure %s_4MiB_ns_per_byte %.3f\n", label, perByteLarge);
        std::printf("ratio %s_4MiB_vs_64KiB_per_byte %.3f\n", label, perByteLarge / perByteSmall);
    };
    std::printf("\n"); // the console reporter leaves a colour reset at the start of the line
    perByteRatio("BM_MarkdownToEntities", "markdown");
    perByteRatio("BM_MarkdownOpenLink", "markdown_open_link");
    benchmark::Shutdown();
    return 0;
}
