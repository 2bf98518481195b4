// InflateGzip, the one inflater behind gzip_packed on both sides: the size cap, bombs, and streams
// that are cut short or damaged.
#include "halyard/tl/serialization.h"
#include "halyard/util/errors.h"
#include "tests/tl/tl_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using TL::Serialization::InflateGzip;
using TL::Serialization::MaxInflatedSize;

namespace {

// The fastest level: the large cases would take seconds at the best one.
std::vector<uint8_t> FastGzip(const std::vector<uint8_t>& data, int level = 1) {
    return TLTest::Gzip(data, level);
}

// Bytes drawn from five values: they pack to about a third, so a packed input of some 20 MiB
// holds more than the cap.
std::vector<uint8_t> LowEntropy(size_t size) {
    std::vector<uint8_t> data(size);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (auto& b : data) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<uint8_t>((state >> 33) % 5);
    }
    return data;
}

struct InflateCase {
    const char* name;
    std::function<std::vector<uint8_t>()> packed;
    size_t inflatedSize; // when it inflates
    const char* error;   // a part of the FormatError's text when it does not
};

void PrintTo(const InflateCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint8_t> Zeros(size_t n) {
    return std::vector<uint8_t>(n, 0);
}

const InflateCase kCases[] = {
    {"small",
     [] {
         return FastGzip(std::vector<uint8_t>{1, 2, 3, 4, 5});
     },
     5, nullptr},
    {"empty", [] { return FastGzip({}); }, 0, nullptr},
    {"exactly_the_cap", [] { return FastGzip(Zeros(MaxInflatedSize)); }, MaxInflatedSize, nullptr},
    {"one_byte_beyond_the_cap", [] { return FastGzip(Zeros(MaxInflatedSize + 1)); }, 0, "beyond 64 MiB"},
    {"bomb",
     [] {
         auto bomb = FastGzip(Zeros(size_t(256) << 20), Z_BEST_COMPRESSION);
         EXPECT_LT(bomb.size(), size_t(1) << 20) << "a bomb is small";
         return bomb;
     },
     0, "beyond 64 MiB"},
    // A packed input large enough that four times its size exceeds the cap must not buy a
    // first buffer, and with it an output, beyond the cap.
    {"large_input_beyond_the_cap",
     [] {
         auto packed = FastGzip(LowEntropy(MaxInflatedSize + (2u << 20)));
         EXPECT_GT(packed.size() * 4, MaxInflatedSize + (2u << 20)) << "the case needs a large input";
         return packed;
     },
     0, "beyond 64 MiB"},
    {"truncated",
     [] {
         auto packed = FastGzip(LowEntropy(4096));
         packed.resize(packed.size() / 2);
         return packed;
     },
     0, "truncated"},
    {"trailer_cut_off",
     [] {
         auto packed = FastGzip(LowEntropy(4096));
         packed.resize(packed.size() - 4);
         return packed;
     },
     0, "truncated"},
    {"wrong_checksum",
     [] {
         auto packed = FastGzip(LowEntropy(4096));
         packed[packed.size() - 8] ^= 0xff;
         return packed;
     },
     0, "invalid"},
    {"not_gzip", [] { return std::vector<uint8_t>{'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'}; }, 0, "invalid"},
    {"nothing", [] { return std::vector<uint8_t>{}; }, 0, "truncated"},
};

class Inflate : public testing::TestWithParam<InflateCase> {};

TEST_P(Inflate, InflatesWithinTheCapOrFailsClearly) {
    const auto& c = GetParam();
    auto packed = c.packed();
    if (!c.error) {
        auto out = InflateGzip(packed);
        EXPECT_EQ(out.size(), c.inflatedSize);
        return;
    }
    try {
        auto out = InflateGzip(packed);
        ADD_FAILURE() << "inflated to " << out.size() << " bytes";
    } catch (const Halyard::FormatError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Inflate, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Inflate, KeepsTheBytes) {
    auto data = LowEntropy(100000);
    EXPECT_EQ(InflateGzip(FastGzip(data)), data);
}

} // namespace
