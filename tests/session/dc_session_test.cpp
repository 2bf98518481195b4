#include "halyard/session/session.h"

#include "dc_option_fixture.h"
#include "halyard/util/log.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

using namespace Halyard;

TEST(DCSession, NewOnesHaveFreshIdsAndNoKey) {
    DCSession a, b;
    EXPECT_NE(a.Id, b.Id);
    EXPECT_TRUE(a.AuthKey.empty());
    EXPECT_EQ(a.AuthKeyId, 0);
    EXPECT_EQ(a.DcID(), 0);
    EXPECT_FALSE(a.EndPoint());
    EXPECT_EQ(a.Owner, nullptr);
}

TEST(DCSession, DcIdAndEndPointComeFromTheDataCenter) {
    DCSession dc;
    dc.DataCenter = HalyardTest::MakeOption(4, "149.154.167.91", 443);
    EXPECT_EQ(dc.DcID(), 4);
    auto endpoint = dc.EndPoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->address().to_string(), "149.154.167.91");
    EXPECT_EQ(endpoint->port(), 443);
    dc.DataCenter = HalyardTest::MakeOption(2, "2001:67c:4e8:f002::a", 8443, 1);
    ASSERT_TRUE(dc.EndPoint());
    EXPECT_TRUE(dc.EndPoint()->address().is_v6());
    EXPECT_EQ(dc.EndPoint()->port(), 8443);
    dc.DataCenter = HalyardTest::MakeOption(2, "dc2.example", 443);
    EXPECT_THROW(dc.EndPoint(), boost::system::system_error);
}

TEST(DCSession, RenewStartsANewSessionAndKeepsTheRest) {
    std::vector<std::pair<int, std::string>> lines;
    auto old = Helpers::Log();
    Helpers::SetLog([&](int level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
    DCSession dc;
    dc.DataCenter = HalyardTest::MakeOption(5, "91.108.56.100", 443);
    dc.AuthKey.assign(256, 7);
    dc.AuthKeyId = ComputeAuthKeyId(dc.AuthKey);
    dc.Salt = 99;
    dc.OldSalt = 98;
    dc.ServerTimeOffset = 123456;
    dc.SeqCount = 17;
    dc.LastMsgId = int64_t(1766000000) << 32;
    ASSERT_TRUE(dc.CheckNewMsgId(int64_t(1766000000) << 32 | 1));
    auto ring = *dc.RecentMsgIds;
    int64_t oldId = dc.Id;
    dc.Renew();
    Helpers::SetLog(old);
    EXPECT_NE(dc.Id, oldId);
    EXPECT_EQ(dc.SeqCount, 0);
    EXPECT_EQ(dc.LastMsgId, 0);
    EXPECT_EQ(dc.AuthKey, std::vector<uint8_t>(256, 7));
    EXPECT_EQ(dc.AuthKeyId, ComputeAuthKeyId(dc.AuthKey));
    EXPECT_EQ(dc.Salt, 99);
    EXPECT_EQ(dc.OldSalt, 98);
    EXPECT_EQ(dc.ServerTimeOffset, 123456);
    ASSERT_TRUE(dc.RecentMsgIds);
    EXPECT_EQ(*dc.RecentMsgIds, ring);
    EXPECT_FALSE(dc.CheckNewMsgId(int64_t(1766000000) << 32 | 1)); // the window survived
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::make_pair(3, std::string("Renewing session on DC 5...")));
}

TEST(DCSession, AuthKeyIdIsBytes12To19OfSha1LittleEndian) {
    // SHA-1 of 256 zero bytes is b376885ac8452b6cbf9ced81b1080bfd570d9b91; bytes 12..19 are
    // b1 08 0b fd 57 0d 9b 91.
    std::vector<uint8_t> zeros(256, 0);
    EXPECT_EQ(ComputeAuthKeyId(zeros), static_cast<int64_t>(0x919b0d57fd0b08b1ULL));
}
