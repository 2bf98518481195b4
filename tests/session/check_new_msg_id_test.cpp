#include "halyard/session/session.h"

#include <gtest/gtest.h>

using namespace Halyard;

namespace {

constexpr int64_t Second = int64_t(1) << 32;
constexpr int64_t Start = int64_t(1766000000) << 32; // a plausible server msg_id

} // namespace

TEST(CheckNewMsgId, FirstIdIsAcceptedThenDuplicatesRefused) {
    DCSession dc;
    EXPECT_FALSE(dc.RecentMsgIds);
    EXPECT_TRUE(dc.CheckNewMsgId(Start));
    ASSERT_TRUE(dc.RecentMsgIds);
    EXPECT_EQ(dc.RecentMsgIdsPos, 0);
    EXPECT_FALSE(dc.CheckNewMsgId(Start));
    EXPECT_TRUE(dc.CheckNewMsgId(Start + 4));
    EXPECT_FALSE(dc.CheckNewMsgId(Start + 4));
    EXPECT_EQ(dc.RecentMsgIdsPos, 1);
}

TEST(CheckNewMsgId, MissingIdInBetweenIsAcceptedOnce) {
    DCSession dc;
    int64_t m1 = Start, m2 = Start + 100, m3 = Start + 200;
    EXPECT_TRUE(dc.CheckNewMsgId(m1));
    EXPECT_TRUE(dc.CheckNewMsgId(m2));
    EXPECT_TRUE(dc.CheckNewMsgId(m3));
    EXPECT_TRUE(dc.CheckNewMsgId(m1 + 52));
    EXPECT_FALSE(dc.CheckNewMsgId(m1 + 52));
    EXPECT_FALSE(dc.CheckNewMsgId(m2));
    EXPECT_TRUE(dc.CheckNewMsgId(m2 + 4));
    EXPECT_TRUE(dc.CheckNewMsgId(m1 - 8)); // below the first, above the floor
    EXPECT_FALSE(dc.CheckNewMsgId(m1 - 8));

    // The ring reads in ascending order from the oldest to the newest.
    const auto& ring = *dc.RecentMsgIds;
    std::vector<int64_t> logical;
    for (int k = 1; k <= 512; ++k)
        logical.push_back(ring[(dc.RecentMsgIdsPos + k) % 512]);
    EXPECT_TRUE(std::is_sorted(logical.begin(), logical.end()));
    std::vector<int64_t> tail(logical.end() - 6, logical.end());
    EXPECT_EQ(tail, (std::vector<int64_t>{m1 - 8, m1, m1 + 52, m2, m2 + 4, m3}));
    EXPECT_EQ(ring[dc.RecentMsgIdsPos], m3);
}

TEST(CheckNewMsgId, ThreeHundredSecondFloor) {
    struct Case {
        int64_t id;
        bool accepted;
    } cases[] = {
        {Start - 300 * Second, false}, {Start - 300 * Second - 1, false},
        {Start - 400 * Second, false}, {Start - 300 * Second + 4, true},
        {Start - 1000, true},
    };
    for (auto c : cases) {
        DCSession dc;
        ASSERT_TRUE(dc.CheckNewMsgId(Start));
        EXPECT_EQ(dc.CheckNewMsgId(c.id), c.accepted) << (c.id - Start);
    }
}

TEST(CheckNewMsgId, WindowMovesPastAfter512LaterIds) {
    DCSession dc;
    ASSERT_TRUE(dc.CheckNewMsgId(Start));
    for (int i = 1; i <= 512; ++i)
        ASSERT_TRUE(dc.CheckNewMsgId(Start + i * 4 * Second)) << i;
    // The first id and the initial fill are gone; the oldest left is the first later id.
    EXPECT_FALSE(dc.CheckNewMsgId(Start));
    EXPECT_FALSE(dc.CheckNewMsgId(Start + 2 * Second));
    EXPECT_FALSE(dc.CheckNewMsgId(Start + 4 * Second));
    EXPECT_TRUE(dc.CheckNewMsgId(Start + 6 * Second)); // a gap inside the window
    EXPECT_FALSE(dc.CheckNewMsgId(Start + 6 * Second));
    // That insertion dropped the oldest entry.
    EXPECT_FALSE(dc.CheckNewMsgId(Start + 5 * Second));
    EXPECT_TRUE(dc.CheckNewMsgId(Start + 10 * Second));
}

TEST(CheckNewMsgId, InsertionKeepsTheWindowSortedAcrossTheWrap) {
    DCSession dc;
    ASSERT_TRUE(dc.CheckNewMsgId(Start));
    // Fill with even ids beyond one wrap, then insert odd ones out of order.
    for (int i = 1; i <= 700; ++i)
        ASSERT_TRUE(dc.CheckNewMsgId(Start + 8 * i));
    std::vector<int64_t> inserted;
    for (int i = 699; i > 500; i -= 3) {
        EXPECT_TRUE(dc.CheckNewMsgId(Start + 8 * i + 4)) << i;
        inserted.push_back(Start + 8 * i + 4);
    }
    const auto& ring = *dc.RecentMsgIds;
    std::vector<int64_t> logical;
    for (int k = 1; k <= 512; ++k)
        logical.push_back(ring[(dc.RecentMsgIdsPos + k) % 512]);
    EXPECT_TRUE(std::is_sorted(logical.begin(), logical.end()));
    EXPECT_EQ(std::adjacent_find(logical.begin(), logical.end()), logical.end());
    EXPECT_EQ(logical.back(), Start + 8 * 700);
    for (int64_t id : inserted)
        EXPECT_FALSE(dc.CheckNewMsgId(id));
}
