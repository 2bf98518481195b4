#include "tl/byte_copy.h"
#include "tl/reader.h"
#include "tl/serialization.h"
#include "tl/writer.h"

#include <gtest/gtest.h>

using namespace TL;

namespace {

std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 131 + i / 251 + seed);
    return data;
}

// Appending takes either the one-piece or the pieced copy depending on where source and
// destination sit in their pages; every source offset within a page reaches both, and the sizes
// straddle the piece boundary.
TEST(AppendBytes, KeepsEveryByteWhateverTheRelativeAlignment) {
    const std::size_t sizes[] = {
        1, CopyPieceSize - 1, CopyPieceSize, CopyPieceSize + 1, 3 * CopyPieceSize + 5, 70001};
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

TEST(CopyBytes, CopiesAcrossPieces) {
    auto source = Pattern(5 * CopyPieceSize + 17, 1);
    for (std::size_t size : {std::size_t(0), std::size_t(17), CopyPieceSize, source.size()}) {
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
