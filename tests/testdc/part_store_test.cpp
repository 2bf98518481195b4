// The part store: a saved file part borrows the packet it came in when the connection hands the
// packet over, and is copied out of a body that is only lent for the call.
#include "testdc/api.h"
#include "testdc/records.h"
#include "testdc/wire.h"
#include "testdc/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace HalyardTestDC {
namespace {

class PartStore : public ::testing::Test {
protected:
    PartStore() : world(Configured(), faults, records), key(world.AddKey(2, {}, 1)) {
        world.SignIn(key, 1);
        key.connectionInited = true;
    }

    static Settings Configured() {
        Settings settings;
        settings.apiId = 1;
        settings.botTokens = {"1:part-store"};
        return settings;
    }

    std::vector<uint8_t> SavePart(int64_t fileId, int part, const std::vector<uint8_t>& bytes) {
        WireWriter w;
        w.UInt(0xb304a621).Long(fileId).Int(part).Bytes(bytes);
        return w.Take();
    }

    const TL::Bytes& Stored(int64_t fileId, int part) {
        return world.uploads.at({2, key.userId, fileId}).parts.at(part);
    }

    CallOutcome Handle(std::span<const uint8_t> body, std::shared_ptr<const void> owner) {
        CallContext ctx{world, 2, key, false, std::move(owner)};
        return HandleApiCall(ctx, body);
    }

    FaultSet faults;
    Records records{""};
    World world;
    AuthKeyRecord& key;
};

bool Within(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
    return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

TEST_F(PartStore, PartBorrowsTheHandedOverPacket) {
    std::vector<uint8_t> part(512 * 1024);
    for (size_t i = 0; i < part.size(); ++i)
        part[i] = static_cast<uint8_t>(i * 31);
    auto packet = std::make_shared<std::vector<uint8_t>>(SavePart(7, 0, part));
    std::weak_ptr<std::vector<uint8_t>> watch = packet;
    ASSERT_EQ(Handle(*packet, packet).kind, CallOutcome::Kind::Result);
    EXPECT_TRUE(Within(Stored(7, 0).View(), *packet));
    packet.reset();
    // The store now holds the packet alone, and the part reads as sent.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(Stored(7, 0), part);
    world.uploads.clear();
    EXPECT_TRUE(watch.expired());
}

TEST_F(PartStore, LentBodyIsCopied) {
    std::vector<uint8_t> part(300 * 1024, 0x5C);
    auto body = SavePart(8, 1, part);
    ASSERT_EQ(Handle(body, nullptr).kind, CallOutcome::Kind::Result);
    EXPECT_FALSE(Within(Stored(8, 1).View(), body));
    std::fill(body.begin(), body.end(), 0);
    EXPECT_EQ(Stored(8, 1), part);
}

// Frame buffers of every size class (the heap, a reserved mapping of part size, a mapping of their
// own) hold every byte they were sized for, keep them when they grow from one class to the next,
// and the reserved ones are handed out again and again as frames come and go.
TEST(FrameBuffers, EverySizeClassHoldsItsBytes) {
    const size_t sizes[] = {4096,
                            PopulatedAllocator<uint8_t>::MappedFrom,
                            MappedReserve::Size - MappedReserve::Slack,
                            MappedReserve::Size - MappedReserve::Slack + 1,
                            512 * 1024 + 1000,
                            MappedReserve::Size,
                            MappedReserve::Size + 1,
                            2 * 1024 * 1024};
    PartBytes grown;
    size_t filled = 0;
    for (size_t size : sizes) {
        grown.resize(size);
        for (size_t i = filled; i < size; ++i)
            grown[i] = static_cast<uint8_t>(i * 131 + 7);
        filled = size;
        for (size_t i = 0; i < size; i += 997)
            ASSERT_EQ(grown[i], static_cast<uint8_t>(i * 131 + 7)) << "at " << i << " of " << size;
        ASSERT_EQ(grown[size - 1], static_cast<uint8_t>((size - 1) * 131 + 7));
    }
    // More frames of part size than the reserve keeps, alive together and then again.
    for (int round = 0; round < 2; ++round) {
        std::vector<PartBytes> frames(40);
        for (size_t f = 0; f < frames.size(); ++f) {
            frames[f].resize(512 * 1024 + 100 + f);
            std::fill(frames[f].begin(), frames[f].end(), static_cast<uint8_t>(f));
        }
        for (size_t f = 0; f < frames.size(); ++f)
            ASSERT_EQ(std::count(frames[f].begin(), frames[f].end(), static_cast<uint8_t>(f)),
                      static_cast<std::ptrdiff_t>(frames[f].size()));
    }
}

} // namespace
} // namespace HalyardTestDC
