// Byte strings that borrow the packet they were read from: when they borrow, that the buffer stays
// alive for them, and that no write ever reaches the shared buffer.
#include "halyard/tl/bytes.h"
#include "halyard/tl/msg_container.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"
#include "tests/tl/tl_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

using namespace TL;
using namespace TL::Serialization;

namespace {

std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

bool PointsInto(const Bytes& bytes, const std::vector<uint8_t>& buffer) {
    return !bytes.empty() && bytes.View().data() >= buffer.data() &&
           bytes.View().data() + bytes.size() <= buffer.data() + buffer.size();
}

// One byte string of `length` bytes, padded on the wire by `extra` zero bytes after it.
std::shared_ptr<std::vector<uint8_t>> Packet(std::size_t length, std::size_t extra = 0) {
    Writer w;
    WriteTLBytes(w, Pattern(length));
    w.WriteZeros(extra);
    return std::make_shared<std::vector<uint8_t>>(w.Take());
}

TEST(BorrowedBytes, WhenReadingBorrows) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t extra; // more input after the string, to make it a small share of the buffer
        bool withOwner;
        bool borrows;
    } cases[] = {
        {"large, with owner", 512 * 1024, 0, true, true},
        {"at the minimum", BorrowMinimum, 0, true, true},
        {"just below the minimum", BorrowMinimum - 1, 0, true, false},
        {"large, without owner", 512 * 1024, 0, false, false},
        {"an eighth of the buffer", 64 * 1024, 7 * 64 * 1024 - 8, true, true},
        {"under an eighth of the buffer", 64 * 1024, 8 * 64 * 1024, true, false},
        {"empty", 0, 0, true, false},
    };
    for (const auto& c : cases) {
        auto packet = Packet(c.length, c.extra);
        Reader r = c.withOwner ? Reader(packet) : Reader(std::span<const uint8_t>(*packet));
        Bytes read = ReadTLBytes(r);
        EXPECT_EQ(read, Pattern(c.length)) << c.name;
        EXPECT_EQ(read.IsBorrowed(), c.borrows) << c.name;
        EXPECT_EQ(PointsInto(read, *packet), c.borrows) << c.name;
        EXPECT_EQ(packet.use_count(), (c.withOwner ? 2 : 1) + (c.borrows ? 1 : 0)) << c.name;
    }
}

// The string read from a packet of `length` bytes that nothing else holds; `watch` sees the packet.
Bytes ReadAlone(std::size_t length, std::weak_ptr<std::vector<uint8_t>>& watch) {
    auto packet = Packet(length);
    watch = packet;
    Reader r(std::move(packet));
    return ReadTLBytes(r);
}

TEST(BorrowedBytes, KeepTheBufferAliveAfterEveryOtherHolderIsGone) {
    std::weak_ptr<std::vector<uint8_t>> watch;
    Bytes read = ReadAlone(100000, watch);
    ASSERT_TRUE(read.IsBorrowed());
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(read, Pattern(100000));
    Bytes copy = read; // copies share the borrow
    read = Bytes();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(copy, Pattern(100000));
    copy.clear();
    EXPECT_TRUE(watch.expired());

    // The only holder copies its bytes onto their own end: the borrowed range must outlive the copy.
    Bytes alone = ReadAlone(5000, watch);
    ASSERT_TRUE(alone.IsBorrowed());
    alone.insert(alone.cend(), alone.cbegin(), alone.cbegin() + 3);
    EXPECT_TRUE(watch.expired());
    auto expected = Pattern(5000);
    expected.insert(expected.end(), {expected[0], expected[1], expected[2]});
    EXPECT_EQ(alone, expected);
}

// Every way of changing a borrowed string first gives it bytes of its own.
TEST(BorrowedBytes, ChangesNeverReachTheSharedBuffer) {
    const std::size_t n = 8192;
    struct Case {
        const char* name;
        void (*change)(Bytes&);
        std::vector<uint8_t> (*expected)(std::vector<uint8_t>);
    } cases[] = {
        {"operator[]", [](Bytes& b) { b[0] = 0xEE; },
         [](std::vector<uint8_t> v) {
             v[0] = 0xEE;
             return v;
         }},
        {"data()", [](Bytes& b) { b.data()[5] = 0xEE; },
         [](std::vector<uint8_t> v) {
             v[5] = 0xEE;
             return v;
         }},
        {"begin()", [](Bytes& b) { *(b.begin() + 7) = 0xEE; },
         [](std::vector<uint8_t> v) {
             v[7] = 0xEE;
             return v;
         }},
        {"push_back", [](Bytes& b) { b.push_back(9); },
         [](std::vector<uint8_t> v) {
             v.push_back(9);
             return v;
         }},
        {"resize", [](Bytes& b) { b.resize(10); },
         [](std::vector<uint8_t> v) {
             v.resize(10);
             return v;
         }},
        {"insert",
         [](Bytes& b) {
             uint8_t two[] = {1, 2};
             b.insert(b.cbegin() + 1, two, two + 2);
         },
         [](std::vector<uint8_t> v) {
             v.insert(v.begin() + 1, {1, 2});
             return v;
         }},
        {"erase", [](Bytes& b) { b.erase(b.cbegin(), b.cbegin() + 3); },
         [](std::vector<uint8_t> v) {
             v.erase(v.begin(), v.begin() + 3);
             return v;
         }},
        // The new bytes come from the borrowed ones themselves.
        {"assign from itself", [](Bytes& b) { b.assign(b.cbegin() + 1, b.cbegin() + 4); },
         [](std::vector<uint8_t> v) { return std::vector<uint8_t>(v.begin() + 1, v.begin() + 4); }},
        {"span of a non-const string",
         [](Bytes& b) {
             std::span<uint8_t> writable(b);
             writable[2] = 0xEE;
         },
         [](std::vector<uint8_t> v) {
             v[2] = 0xEE;
             return v;
         }},
    };
    for (const auto& c : cases) {
        auto packet = Packet(n);
        const std::vector<uint8_t> before = *packet;
        Reader r(packet);
        Bytes read = ReadTLBytes(r);
        Bytes sibling = read;
        ASSERT_TRUE(read.IsBorrowed()) << c.name;
        c.change(read);
        EXPECT_FALSE(read.IsBorrowed()) << c.name;
        EXPECT_EQ(read, c.expected(Pattern(n))) << c.name;
        EXPECT_EQ(*packet, before) << c.name;
        EXPECT_TRUE(sibling.IsBorrowed()) << c.name;
        EXPECT_EQ(sibling, Pattern(n)) << c.name;
    }
}

TEST(BorrowedBytes, ReadOnlyAccessKeepsTheBorrow) {
    auto packet = Packet(8192);
    Reader r(packet);
    const Bytes read = ReadTLBytes(r);
    std::span<const uint8_t> view = read;
    std::vector<uint8_t> asVector = read;
    EXPECT_EQ(view.data(), read.View().data());
    EXPECT_TRUE(read.IsBorrowed());
    EXPECT_EQ(asVector, Pattern(8192));
    EXPECT_EQ(read.front(), Pattern(8192).front());
    EXPECT_EQ(read.back(), Pattern(8192).back());
}

TEST(BorrowedBytes, BorrowWithoutAnOwnerCopies) {
    auto bytes = Pattern(5000);
    Bytes b = Bytes::Borrow(nullptr, bytes);
    EXPECT_FALSE(b.IsBorrowed());
    EXPECT_EQ(b, bytes);
}

// A file part read from its packet and written back: the same bytes on the wire, copied once into
// the writer, with the part still borrowing the packet afterwards.
TEST(BorrowedBytes, FilePartRoundTripsThroughItsPacket) {
    Methods::Upload_SaveFilePart part;
    part.file_id = 77;
    part.file_part = 3;
    part.bytes = Pattern(512 * 1024, 9);
    Writer w;
    part.WriteTL(w);
    auto packet = std::make_shared<std::vector<uint8_t>>(w.Take());
    Reader r(packet);
    auto back = std::dynamic_pointer_cast<Methods::Upload_SaveFilePart>(ReadTLRequestOrObject(r));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->bytes.IsBorrowed());
    EXPECT_TRUE(PointsInto(back->bytes, *packet));
    EXPECT_EQ(back->file_part, 3);
    Writer again;
    back->WriteTL(again);
    EXPECT_TRUE(std::ranges::equal(again.Data(), *packet));
    EXPECT_TRUE(back->bytes.IsBorrowed());
}

// The items of a container are read from slices that keep the packet's owner.
TEST(BorrowedBytes, ContainerItemsBorrowThePacket) {
    std::vector<_Message> messages;
    for (int i = 0; i < 2; ++i) {
        auto file = std::make_shared<Upload_File>();
        file->mtime = i;
        file->bytes = Pattern(64 * 1024, static_cast<uint8_t>(i));
        Writer body;
        file->WriteTL(body);
        messages.push_back(_Message{4 + 4 * i, 1 + 2 * i, static_cast<int32_t>(body.Position()), file});
    }
    Writer w;
    MsgContainer(messages).WriteTL(w);
    auto packet = std::make_shared<std::vector<uint8_t>>(w.Take());
    Reader r(packet);
    auto container = std::dynamic_pointer_cast<MsgContainer>(ReadTLObject(r));
    ASSERT_TRUE(container);
    ASSERT_EQ(container->messages.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        auto file = std::dynamic_pointer_cast<Upload_File>(container->messages[i].body);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->mtime, i);
        EXPECT_TRUE(PointsInto(file->bytes, *packet)) << i;
        EXPECT_EQ(file->bytes, Pattern(64 * 1024, static_cast<uint8_t>(i))) << i;
    }
}

// A large string inside a gzip payload borrows the inflated buffer, which outlives the read.
TEST(BorrowedBytes, GzipPayloadBorrowsTheInflatedBuffer) {
    Writer inner;
    WriteTLBytes(inner, Pattern(200000, 3));
    auto packed = TLTest::Gzip(inner.Data());
    Writer w;
    WriteTLBytes(w, packed);
    Reader r(w.Data());
    Value value = ReadTLGzipped(r, TypeDesc::Of<Bytes>());
    auto bytes = ValueAs<Bytes>(std::move(value));
    EXPECT_TRUE(bytes.IsBorrowed());
    EXPECT_EQ(bytes, Pattern(200000, 3));
}

} // namespace
