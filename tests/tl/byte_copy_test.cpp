#include "halyard/tl/byte_copy.h"
#include "halyard/tl/reader.h"
#include "halyard/tl/serialization.h"
#include "halyard/tl/writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace TL;

namespace {

std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 131 + i / 251 + seed);
    return data;
}

using CopyFunction = void (*)(uint8_t*, const uint8_t*, std::size_t);

struct CopyRoutine {
    const char* name;
    CopyFunction copy;
    bool (*supported)();
};

bool Always() {
    return true;
}

const CopyRoutine Routines[] = {
    {"CopyPlain", CopyPlain, Always},          {"CopyAvx512", CopyAvx512, CopyAvx512Supported},
    {"CopyAvx2", CopyAvx2, CopyAvx2Supported}, {"CopyLarge", CopyLarge, Always},
    {"CopyBytes", CopyBytes, Always},
};

// Source and destination areas whose offsets are offsets from a page boundary, so that a case
// names the exact alignment it runs at. The destination is pre-filled with the complement of
// what the copy must write, so every byte left unwritten shows, and guarded on both sides.
class CopyBench {
public:
    static constexpr std::size_t Guard = 64;
    static constexpr uint8_t GuardByte = 0xE7;

    explicit CopyBench(std::size_t maxSize)
        : pattern_(Pattern(maxSize + 8192, 11)), source_(Page(maxSize + 8192)),
          destination_(Page(maxSize + 3 * 4096)) {
        std::memcpy(source_.get(), pattern_.data(), pattern_.size());
        for (auto& b : pattern_)
            b = static_cast<uint8_t>(~b);
    }

    // Empty when the copy was right, otherwise what went wrong.
    std::string Check(CopyFunction copy, std::size_t size, std::size_t sourceOffset,
                      std::size_t destinationOffset) {
        uint8_t* area = destination_.get() + 4096 + destinationOffset;
        const uint8_t* from = source_.get() + sourceOffset;
        std::memset(area - Guard, GuardByte, Guard);
        std::memset(area + size, GuardByte, Guard);
        std::memcpy(area, pattern_.data() + sourceOffset, size);
        copy(area, from, size);
        for (std::size_t i = 0; i < size; ++i)
            if (area[i] != from[i])
                return "byte " + std::to_string(i) + " differs";
        for (std::size_t i = 1; i <= Guard; ++i)
            if (area[-static_cast<std::ptrdiff_t>(i)] != GuardByte)
                return "byte " + std::to_string(i) + " before the destination overwritten";
        for (std::size_t i = 0; i < Guard; ++i)
            if (area[size + i] != GuardByte)
                return "byte " + std::to_string(i) + " after the destination overwritten";
        return {};
    }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using Buffer = std::unique_ptr<uint8_t, Free>;
    static Buffer Page(std::size_t size) {
        return Buffer(static_cast<uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)));
    }

    std::vector<uint8_t> pattern_;
    Buffer source_;
    Buffer destination_;
};

class CopyRoutineTest : public testing::TestWithParam<CopyRoutine> {
protected:
    void SetUp() override {
        if (!GetParam().supported())
            GTEST_SKIP() << GetParam().name << " needs instructions this CPU lacks";
    }
};

// Every relative and absolute alignment within two cache lines, at the sizes where the routines
// change between their head, loop and tail.
TEST_P(CopyRoutineTest, CopiesEverySizeAtEveryAlignment) {
    const std::size_t sizes[] = {0,   1,   2,   3,   31,  32,  33,   63,   64,   65,   127,  128,  129,
                                 191, 255, 256, 257, 319, 333, 1000, 2047, 2048, 2049, 4095, 4096, 4097};
    CopyBench bench(4097 + 256);
    for (std::size_t size : sizes)
        for (std::size_t from = 0; from < 128; ++from)
            for (std::size_t to = 0; to < 128; ++to) {
                auto fault = bench.Check(GetParam().copy, size, from, to);
                ASSERT_TRUE(fault.empty())
                    << "size " << size << " from " << from << " to " << to << ": " << fault;
            }
}

// Large blocks at every source alignment in a line, and with the destination a little above or
// below the source within a page (where `rep movsb` stalls).
TEST_P(CopyRoutineTest, CopiesLargeBlocksAtEveryAlignmentAndPageDistance) {
    const std::size_t sizes[] = {12345, 70001, 512 * 1024 + 20};
    CopyBench bench(512 * 1024 + 20 + 8192);
    for (std::size_t size : sizes) {
        for (std::size_t from = 0; from < 128; ++from) {
            std::size_t to = (from * 37 + 20) % 128;
            auto fault = bench.Check(GetParam().copy, size, from, to);
            ASSERT_TRUE(fault.empty())
                << "size " << size << " from " << from << " to " << to << ": " << fault;
        }
        for (std::size_t to : {4090, 4092, 4095, 4096, 4097, 4100, 4116, 4160, 4351, 4352}) {
            auto fault = bench.Check(GetParam().copy, size, 4096 - 20, to);
            ASSERT_TRUE(fault.empty()) << "size " << size << " to " << to << ": " << fault;
            fault = bench.Check(GetParam().copy, size, to - 4096 + 20, 20);
            ASSERT_TRUE(fault.empty()) << "size " << size << " from " << to - 4096 + 20 << ": " << fault;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routines, CopyRoutineTest, testing::ValuesIn(Routines),
                         [](const auto& info) { return std::string(info.param.name); });

// Appending goes through the vector insert below the large-copy size and through CopyLarge
// above it; every source offset within a page reaches both, and the sizes straddle the switch.
TEST(AppendBytes, KeepsEveryByteWhateverTheRelativeAlignment) {
    const std::size_t sizes[] = {
        1, LargeCopyMinimum - 1, LargeCopyMinimum, LargeCopyMinimum + 1, 3 * LargeCopyMinimum + 5, 70001};
    auto source = Pattern(70001 + 4096, 3);
    for (std::size_t size : sizes)
        for (std::size_t offset = 0; offset < 4096; offset += 52) {
            std::vector<uint8_t> buffer = {9, 8, 7};
            std::span<const uint8_t> piece(source.data() + offset, size);
            AppendBytes(buffer, piece);
            ASSERT_EQ(buffer.size(), 3 + size);
            EXPECT_EQ(buffer[0], 9);
            ASSERT_TRUE(std::equal(piece.begin(), piece.end(), buffer.begin() + 3))
                << "size " << size << " offset " << offset;
        }
}

// A large append lands after what the buffer held, whether the room was there already, was
// exactly enough, or had to be grown (which moves the earlier bytes).
TEST(AppendBytes, LargeAppendKeepsEarlierBytesWhateverTheCapacity) {
    auto source = Pattern(100000, 7);
    std::span<const uint8_t> large(source.data() + 5, 70001);
    for (std::size_t reserve :
         {std::size_t(0), std::size_t(3), std::size_t(3 + 70001), std::size_t(200000)}) {
        std::vector<uint8_t> buffer;
        buffer.reserve(reserve);
        buffer = {1, 2, 3};
        buffer.reserve(reserve);
        AppendBytes(buffer, large);
        AppendBytes(buffer, large.first(4096));
        ASSERT_EQ(buffer.size(), 3 + 70001 + 4096) << "reserve " << reserve;
        EXPECT_EQ(buffer[0], 1);
        EXPECT_EQ(buffer[2], 3);
        EXPECT_TRUE(std::equal(large.begin(), large.end(), buffer.begin() + 3)) << "reserve " << reserve;
        EXPECT_TRUE(std::equal(large.begin(), large.begin() + 4096, buffer.begin() + 3 + 70001))
            << "reserve " << reserve;
    }
}

template <typename T> struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <typename U> CountingAllocator(const CountingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <typename U> bool operator==(const CountingAllocator<U>&) const noexcept { return true; }
};

// Vectors with an allocator of their own take the resize-then-copy path.
TEST(AppendBytes, WorksWithAnotherAllocator) {
    auto source = Pattern(70001, 9);
    std::vector<uint8_t, CountingAllocator<uint8_t>> buffer = {4, 5};
    AppendBytes(buffer, source);
    AppendBytes(buffer, std::span<const uint8_t>(source).first(10));
    ASSERT_EQ(buffer.size(), 2 + 70001 + 10);
    EXPECT_EQ(buffer[1], 5);
    EXPECT_TRUE(std::equal(source.begin(), source.end(), buffer.begin() + 2));
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + 10, buffer.begin() + 2 + 70001));
}

TEST(AppendBytes, GrowsGeometrically) {
    std::vector<uint8_t> buffer;
    std::size_t reallocations = 0;
    const uint8_t* data = nullptr;
    uint8_t word[4] = {1, 2, 3, 4};
    for (int i = 0; i < 100000; ++i) {
        AppendBytes(buffer, word);
        if (buffer.data() != data) {
            data = buffer.data();
            ++reallocations;
        }
    }
    EXPECT_EQ(buffer.size(), 400000u);
    EXPECT_LT(reallocations, 40u);
}

TEST(CopyBytes, CopiesAcrossTheLargeCopySize) {
    auto source = Pattern(5 * LargeCopyMinimum + 17, 1);
    for (std::size_t size : {std::size_t(0), std::size_t(17), LargeCopyMinimum, source.size()}) {
        std::vector<uint8_t> out(size + 2, 0xEE);
        CopyBytes(out.data() + 1, source.data(), size);
        EXPECT_EQ(out.front(), 0xEE);
        EXPECT_EQ(out.back(), 0xEE);
        EXPECT_TRUE(
            std::equal(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(size), out.begin() + 1));
    }
}

// A file part behind a request header, written and read back through the writer and reader.
TEST(AppendBytes, LargeByteStringRoundTripsAtEveryHeaderLength) {
    auto part = Pattern(512 * 1024, 5);
    for (std::size_t header = 0; header < 64; header += 4) {
        Writer w;
        for (std::size_t i = 0; i < header; i += 4)
            w.WriteUInt32(0xA5A5A5A5);
        Serialization::WriteTLBytes(w, part);
        Reader r(w.Data());
        r.Skip(header);
        ASSERT_EQ(Serialization::ReadTLBytes(r), part) << "header " << header;
        EXPECT_TRUE(r.AtEnd());
    }
}

} // namespace
