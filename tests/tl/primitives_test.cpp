#include "halyard/tl/reader.h"
#include "halyard/tl/serialization.h"
#include "halyard/tl/writer.h"
#include "halyard/util/errors.h"

#include <gtest/gtest.h>

using namespace TL;
using namespace TL::Serialization;

namespace {

struct BytesCase {
    std::size_t length;
    std::vector<uint8_t> prefix;
    std::size_t total;
};

class ByteStringLengths : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ByteStringLengths, WireFormAndRoundTrip) {
    const auto& c = GetParam();
    Bytes data(c.length);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    Writer w;
    WriteTLBytes(w, data);
    auto out = w.Data();
    ASSERT_EQ(out.size(), c.total);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), out.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + c.prefix.size()));
    for (std::size_t i = c.prefix.size() + data.size(); i < out.size(); ++i)
        EXPECT_EQ(out[i], 0) << "padding byte " << i;
    Reader r(out);
    EXPECT_EQ(ReadTLBytes(r), data);
    EXPECT_TRUE(r.AtEnd());
}

INSTANTIATE_TEST_SUITE_P(Lengths, ByteStringLengths,
                         ::testing::Values(BytesCase{0, {0}, 4}, BytesCase{1, {1}, 4}, BytesCase{3, {3}, 4},
                                           BytesCase{253, {0xFD}, 256},
                                           BytesCase{254, {0xFE, 0xFE, 0, 0}, 260},
                                           BytesCase{70000, {0xFE, 0x70, 0x11, 0x01}, 70004}));

TEST(ByteStrings, FirstByte255ReadsLike254) {
    Writer w;
    Bytes data(300, 0xAB);
    WriteTLBytes(w, data);
    auto buf = w.Take();
    buf[0] = 0xFF;
    Reader r(buf);
    EXPECT_EQ(ReadTLBytes(r), data);
    EXPECT_TRUE(r.AtEnd());
}

TEST(ByteStrings, TruncatedInputFailsWithEndOfStream) {
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {5, 1, 2}, {0xFE, 0x10}, {2, 1, 2}, {0xFE, 0, 1, 0, 9}};
    for (const auto& input : inputs) {
        Reader r(input);
        EXPECT_THROW(ReadTLBytes(r), Halyard::EndOfStreamError) << input.size();
    }
}

TEST(Strings, NullAndEmptyAreTheSameOnTheWire) {
    Writer a, b;
    WriteTLString(a, std::string_view{});
    WriteTLString(b, "");
    EXPECT_EQ(std::vector<uint8_t>(a.Data().begin(), a.Data().end()), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_TRUE(std::equal(a.Data().begin(), a.Data().end(), b.Data().begin(), b.Data().end()));
    Reader r(a.Data());
    EXPECT_EQ(ReadTLString(r), "");
}

TEST(Strings, InvalidUtf8BecomesReplacementCharacter) {
    Writer w;
    WriteTLString(w, std::string("a\xFF"
                                 "b\xC3\xA9"
                                 "\xE2\x82",
                                 7));
    Reader r(w.Data());
    EXPECT_EQ(ReadTLString(r), "a\xEF\xBF\xBD"
                               "b\xC3\xA9\xEF\xBF\xBD");
}

TEST(Stamps, SentinelEpochAndNegative) {
    struct Case {
        DateTime time;
        int32_t wire;
    };
    for (auto c : {Case{MaxDateTime, 0x7FFFFFFF}, Case{FromUnixSeconds(0), 0}, Case{FromUnixSeconds(-1), -1},
                   Case{FromUnixSeconds(1700000000), 1700000000}}) {
        Writer w;
        WriteTLStamp(w, c.time);
        Reader r(w.Data());
        EXPECT_EQ(r.ReadInt32(), c.wire);
        Reader back(w.Data());
        EXPECT_EQ(ReadTLStamp(back), c.time);
    }
}

TEST(Bools, ReadAndInvalid) {
    Writer w;
    WriteTLBool(w, true);
    WriteTLBool(w, false);
    w.WriteUInt32(0x2144ca19);
    Reader r(w.Data());
    EXPECT_TRUE(ReadTLBool(r));
    EXPECT_FALSE(ReadTLBool(r));
    try {
        ReadTLBool(r);
        FAIL() << "no error";
    } catch (const Halyard::HalyardException& e) {
        EXPECT_STREQ(e.what(), "Invalid boolean value #2144ca19");
    }
}

TEST(Vectors, HugeCountFailsBeforeAllocating) {
    Writer w;
    w.WriteUInt32(VectorCtor);
    w.WriteUInt32(0x7FFFFFFF);
    w.WriteInt64(1);
    Reader r(w.Data());
    EXPECT_THROW(ReadTLVector<int64_t>(r), Halyard::EndOfStreamError);
    Reader r2(w.Data());
    EXPECT_THROW(ReadTLVector(r2, TypeDesc::Of<std::vector<std::string>>()), Halyard::EndOfStreamError);
}

TEST(Vectors, TypedRoundTripAndWrongCtor) {
    Writer w;
    WriteTLVector(w, std::vector<int64_t>{1, -2, 3});
    Reader r(w.Data());
    EXPECT_EQ(ReadTLVector<int64_t>(r), (std::vector<int64_t>{1, -2, 3}));
    Writer bad;
    bad.WriteUInt32(0x12345678);
    Reader rb(bad.Data());
    try {
        ReadTLVector<int64_t>(rb);
        FAIL();
    } catch (const Halyard::HalyardException& e) {
        EXPECT_STREQ(e.what(), "Cannot deserialize long[] with ctor #12345678");
    }
}

TEST(Writer, PatchInt32InPlace) {
    Writer w;
    w.WriteInt32(0);
    w.WriteInt64(5);
    w.PatchInt32(0, 0x01020304);
    EXPECT_EQ(w.Data()[0], 4);
    EXPECT_EQ(w.Data()[3], 1);
    EXPECT_THROW(w.PatchInt32(10, 1), std::out_of_range);
}

TEST(Int128, ByteWiseEquality) {
    Int128 a, b;
    EXPECT_EQ(a, b);
    b[15] = 1;
    EXPECT_NE(a, b);
}

} // namespace
