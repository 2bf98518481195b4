#include "halyard/util/errors.h"
#include "halyard/util/random.h"
#include "halyard/util/stream.h"
#include "halyard/util/version.h"

#include "tests/support/run_async.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace Halyard;

TEST(SystemVersion, DescriptionRules) {
    struct Case {
        const char* description;
        const char* expected;
    } cases[] = {
        {"Microsoft Windows 10.0.19045", "Windows 10"},
        {"Darwin 23.1.0 Darwin Kernel Version 23.1.0", "23"},
        {"Linux 6.5", "Linux 6"},
        {"plain", "plain"},
        {"FreeBSD", "FreeBSD"},
        {"", ""},
        // The dot lies before the start: the rest of the text from the start.
        {"a.b c d", "c d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helpers::GetSystemVersion(c.description), c.expected) << c.description;
    EXPECT_FALSE(Helpers::GetSystemVersion().empty());
}

TEST(AppVersion, Components) {
    EXPECT_EQ(Helpers::FormatAppVersion("1.0.0.0"), "1.0.0.0");
    EXPECT_EQ(Helpers::FormatAppVersion("1.2"), "1.2");
    EXPECT_EQ(Helpers::FormatAppVersion("1.2.3"), "1.2.3");
    EXPECT_EQ(Helpers::FormatAppVersion(""), "0.0");
    EXPECT_EQ(Helpers::FormatAppVersion("x.y"), "0.0");
    EXPECT_EQ(Helpers::FormatAppVersion("1.2.3.4.5"), "0.0");
    // This test executable carries the project's version.
    EXPECT_EQ(Helpers::GetAppVersion(), HALYARD_TEST_PROJECT_VERSION);
}

TEST(RandomLong, VariesAcrossCalls) {
    std::set<int64_t> seen;
    for (int i = 0; i < 64; ++i)
        seen.insert(Helpers::RandomLong());
    EXPECT_GT(seen.size(), 60u);
}

namespace {

// Hands out at most `chunk` bytes per read from a fixed buffer.
class ChunkedStream : public IStream {
public:
    ChunkedStream(std::vector<uint8_t> data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        ++reads;
        size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<long>(pos_), n, buffer.begin());
        pos_ += n;
        co_return n;
    }
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t>) override { co_return; }
    int reads = 0;

private:
    std::vector<uint8_t> data_;
    size_t chunk_;
    size_t pos_ = 0;
};

} // namespace

TEST(FullReadAsync, ShortStreamReturnsCountReached) {
    ChunkedStream stream(std::vector<uint8_t>(10, 7), 3);
    std::vector<uint8_t> buffer(16, 0);
    size_t n = HalyardTest::RunAsync(Helpers::FullReadAsync(stream, buffer));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(buffer[9], 7);
    EXPECT_EQ(buffer[10], 0);
}

TEST(FullReadAsync, ExactLengthAcrossChunksNeverReadsPast) {
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    ChunkedStream stream(data, 7);
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(HalyardTest::RunAsync(Helpers::FullReadAsync(stream, buffer)), 16u);
    EXPECT_EQ(buffer[15], 15);
    std::vector<uint8_t> rest(4);
    EXPECT_EQ(HalyardTest::RunAsync(Helpers::FullReadAsync(stream, rest)), 4u);
    EXPECT_EQ(rest[0], 16);
}

TEST(FullReadAsync, ZeroLengthDoesNotRead) {
    ChunkedStream stream(std::vector<uint8_t>(4, 1), 4);
    EXPECT_EQ(HalyardTest::RunAsync(Helpers::FullReadAsync(stream, std::span<uint8_t>())), 0u);
    EXPECT_EQ(stream.reads, 0);
}

TEST(Errors, DescribeIncludesCauses) {
    auto inner = std::make_exception_ptr(std::runtime_error("socket closed"));
    auto outer = std::make_exception_ptr(HalyardException("Upload failed", inner));
    EXPECT_EQ(DescribeException(outer), "Upload failed: socket closed");
    RpcException rpc(420, "FLOOD_WAIT_X", 30);
    EXPECT_EQ(rpc.ErrorCode, 420);
    EXPECT_EQ(rpc.Parameter, 30);
    EXPECT_STREQ(rpc.what(), "FLOOD_WAIT_X");
    EXPECT_EQ(RpcException(400, "CHANNEL_INVALID").Parameter, -1) << "no number in the message";
}
