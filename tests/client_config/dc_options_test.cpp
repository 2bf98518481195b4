#include "halyard/client/dc_options.h"

#include "halyard/session/session_store.h"
#include "halyard/util/errors.h"
#include "halyard/util/log.h"
#include "tests/session/dc_option_fixture.h"
#include "tests/session/temp_dir.h"

#include <gtest/gtest.h>

using namespace Halyard;
using HalyardTest::MakeOption;
namespace F = DcOptionFlags;

namespace {

std::vector<uint8_t> Key(uint8_t seed) {
    return std::vector<uint8_t>(256, seed);
}

std::shared_ptr<DCSession> Keyed(uint8_t seed, std::shared_ptr<TL::DcOption> dataCenter, int64_t userId = 0) {
    auto dc = std::make_shared<DCSession>();
    dc->AuthKey = Key(seed);
    dc->AuthKeyId = ComputeAuthKeyId(dc->AuthKey);
    dc->UserId = userId;
    dc->DataCenter = std::move(dataCenter);
    return dc;
}

// DC 4 with a plain, an IPv6, a media-only, a CDN and a TCPO-only address; DC 2 with one.
void AddOptions(Session& session) {
    session.DcOptions.emplace();
    auto& o = *session.DcOptions;
    o.push_back(MakeOption(2, "149.154.167.50", 443, 0));
    o.push_back(MakeOption(4, "2001:67c:4e8:f004::a", 443, F::Ipv6));
    o.push_back(MakeOption(4, "149.154.167.91", 443, 0));
    o.push_back(MakeOption(4, "149.154.164.250", 443, F::MediaOnly));
    o.push_back(MakeOption(4, "149.154.167.99", 443, F::Cdn));
    o.push_back(MakeOption(4, "149.154.167.98", 443, F::TcpoOnly));
    o.push_back(MakeOption(4, "149.154.167.92", 443, F::Static));
}

std::vector<std::string> Addresses(const std::vector<std::shared_ptr<TL::DcOption>>& options) {
    std::vector<std::string> addresses;
    for (auto& option : options)
        addresses.push_back(option->ip_address + "/" + std::to_string(HalyardTest::FlagsOf(*option)));
    return addresses;
}

} // namespace

TEST(GetDcOptions, MediaRankingPutsMediaOnlyFirstAndNeverCdn) {
    Session session;
    session.DcOptions.emplace();
    session.DcOptions->push_back(MakeOption(2, "a", 443, 0));
    session.DcOptions->push_back(MakeOption(2, "b", 443, F::MediaOnly));
    session.DcOptions->push_back(MakeOption(2, "c", 443, F::Cdn));
    auto ranked = GetDcOptions(session, 2, F::MediaOnly);
    EXPECT_EQ(Addresses(ranked), (std::vector<std::string>{"b/2", "a/2"}));
    // The copy got the media bit; the stored option did not.
    EXPECT_EQ(HalyardTest::FlagsOf(*session.DcOptions->at(0)), 0u);
    EXPECT_NE(ranked[1], session.DcOptions->at(0));
    EXPECT_EQ(ranked[0], session.DcOptions->at(1)); // a media-only option is returned as it is
}

TEST(GetDcOptions, RankingsForEachWantedFlags) {
    Session session;
    AddOptions(session);
    struct Case {
        int dc;
        uint32_t flags;
        std::vector<std::string> expected;
    } cases[] = {
        {4, 0, {"149.154.167.91/0", "2001:67c:4e8:f004::a/1", "149.154.167.92/16"}},
        {4, F::Ipv6, {"2001:67c:4e8:f004::a/1", "149.154.167.91/0", "149.154.167.92/16"}},
        {4,
         F::MediaOnly,
         {"149.154.164.250/2", "149.154.167.91/2", "2001:67c:4e8:f004::a/3", "149.154.167.92/18"}},
        {4,
         F::MediaOnly | F::Ipv6,
         {"149.154.164.250/2", "2001:67c:4e8:f004::a/3", "149.154.167.91/2", "149.154.167.92/18"}},
        {2, 0, {"149.154.167.50/0"}},
        {3, 0, {}},
    };
    for (auto& c : cases)
        EXPECT_EQ(Addresses(GetDcOptions(session, c.dc, c.flags)), c.expected) << c.dc << "/" << c.flags;
    Session none;
    EXPECT_TRUE(GetDcOptions(none, 4, 0).empty());
}

TEST(GetOrCreateDCSession, MediaRequestMovesAMatchingEntryUnderTheNegativeNumber) {
    Session session;
    AddOptions(session);
    auto media = Keyed(1, MakeOption(4, "149.154.164.250", 443, F::MediaOnly));
    session.DCSessions[4] = media;
    auto got = GetOrCreateDCSession(session, -4, F::MediaOnly);
    EXPECT_EQ(got, media);
    EXPECT_EQ(session.DCSessions.count(4), 0u);
    EXPECT_EQ(session.DCSessions.at(-4), media);
}

TEST(GetOrCreateDCSession, MediaRequestSharesThePlainEntrysKey) {
    Session session;
    AddOptions(session);
    auto plain = Keyed(2, MakeOption(4, "149.154.167.91", 443, 0), 777);
    session.DCSessions[4] = plain;
    auto got = GetOrCreateDCSession(session, -4, F::MediaOnly);
    ASSERT_NE(got, plain);
    EXPECT_EQ(session.DCSessions.at(4), plain);
    EXPECT_EQ(session.DCSessions.at(-4), got);
    EXPECT_EQ(got->AuthKey, plain->AuthKey);
    EXPECT_EQ(got->AuthKeyId, plain->AuthKeyId);
    EXPECT_EQ(got->UserId, 777);
    EXPECT_NE(got->Id, plain->Id);
    ASSERT_TRUE(got->DataCenter);
    EXPECT_EQ(got->DataCenter->ip_address, "149.154.164.250");
    EXPECT_EQ(HalyardTest::FlagsOf(*got->DataCenter), F::MediaOnly);
}

TEST(GetOrCreateDCSession, PlainRequestSharesTheMediaEntrysKey) {
    Session session;
    AddOptions(session);
    auto media = Keyed(3, MakeOption(4, "149.154.164.250", 443, F::MediaOnly));
    session.DCSessions[-4] = media;
    auto got = GetOrCreateDCSession(session, 4, 0);
    ASSERT_NE(got, media);
    EXPECT_EQ(session.DCSessions.at(-4), media);
    EXPECT_EQ(session.DCSessions.at(4), got);
    EXPECT_EQ(got->AuthKey, media->AuthKey);
    EXPECT_NE(got->Id, media->Id);
    EXPECT_EQ(got->DataCenter->ip_address, "149.154.167.91");
    EXPECT_EQ(HalyardTest::FlagsOf(*got->DataCenter), 0u);
}

TEST(GetOrCreateDCSession, OwnedOrMatchingEntriesAreReturnedUnchanged) {
    Session session;
    AddOptions(session);
    auto plain = Keyed(4, MakeOption(4, "149.154.167.91", 443, 0));
    session.DCSessions[4] = plain;
    EXPECT_EQ(GetOrCreateDCSession(session, 4, 0), plain);
    auto option = plain->DataCenter;
    plain->Owner = reinterpret_cast<Client*>(&session); // any non-null owner
    EXPECT_EQ(GetOrCreateDCSession(session, 4, F::MediaOnly | F::Ipv6), plain);
    EXPECT_EQ(plain->DataCenter, option);
    EXPECT_EQ(session.DCSessions.size(), 1u);
}

TEST(GetOrCreateDCSession, MismatchingKeyedEntryGetsANewOption) {
    Session session;
    AddOptions(session);
    auto plain = Keyed(5, MakeOption(4, "149.154.167.91", 443, 0));
    session.DCSessions[4] = plain;
    auto got = GetOrCreateDCSession(session, 4, F::Ipv6);
    EXPECT_EQ(got, plain);
    EXPECT_EQ(got->DataCenter->ip_address, "2001:67c:4e8:f004::a");
}

TEST(GetOrCreateDCSession, WithoutAKeyTheRequestFallsBackToThePlainDc) {
    Session session;
    AddOptions(session);
    auto got = GetOrCreateDCSession(session, -4, F::MediaOnly);
    EXPECT_EQ(session.DCSessions.count(-4), 0u);
    EXPECT_EQ(session.DCSessions.at(4), got);
    EXPECT_TRUE(got->AuthKey.empty());
    EXPECT_EQ(got->DataCenter->ip_address, "149.154.167.91");
    EXPECT_EQ(HalyardTest::FlagsOf(*got->DataCenter), 0u);
}

TEST(GetOrCreateDCSession, NoOptionNamesTheNumberAfterTheFallback) {
    struct Case {
        int dc;
        uint32_t flags;
        const char* message;
    } cases[] = {
        {-3, F::MediaOnly, "Could not find adequate dc_option for DC 3"},
        {3, 0, "Could not find adequate dc_option for DC 3"},
    };
    for (auto& c : cases) {
        Session session;
        AddOptions(session);
        try {
            GetOrCreateDCSession(session, c.dc, c.flags);
            ADD_FAILURE() << c.dc;
        } catch (const HalyardException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A keyed media candidate keeps its negative number in the message.
    Session session;
    session.DcOptions.emplace();
    session.DCSessions[3] = Keyed(6, MakeOption(3, "149.154.175.100", 443, 0));
    try {
        GetOrCreateDCSession(session, -3, F::MediaOnly);
        FAIL();
    } catch (const HalyardException& e) {
        EXPECT_STREQ(e.what(), "Could not find adequate dc_option for DC -3");
    }
}

TEST(IsMainDC, UnknownOrMainPlainDataCentre) {
    Session session;
    session.MainDC = 2;
    DCSession dc;
    EXPECT_TRUE(IsMainDC(session, &dc));
    EXPECT_TRUE(IsMainDC(session, nullptr));
    dc.DataCenter = MakeOption(2, "149.154.167.50", 443, 0);
    EXPECT_TRUE(IsMainDC(session, &dc));
    dc.DataCenter = MakeOption(2, "149.154.167.51", 443, F::MediaOnly);
    EXPECT_FALSE(IsMainDC(session, &dc));
    dc.DataCenter = MakeOption(4, "149.154.167.91", 443, 0);
    EXPECT_FALSE(IsMainDC(session, &dc));
}

namespace {

class Silence {
public:
    Silence() : old_(Helpers::Log()) {
        Helpers::SetLog([](int, std::string_view) {});
    }
    ~Silence() { Helpers::SetLog(old_); }

private:
    Helpers::LogSink old_;
};

ConfigCallback Callback(std::map<std::string, std::string> values,
                        std::vector<std::string>* asked = nullptr) {
    return [values, asked](const std::string& key) -> std::optional<std::string> {
        if (asked)
            asked->push_back(key);
        auto found = values.find(key);
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

const std::string ApiHash = "0123456789abcdef0123456789abcdef";

} // namespace

TEST(OpenClientSession, NewSessionTakesTheApiIdAndAFreshDcSession) {
    Silence silence;
    HalyardTest::TempDir dir;
    auto path = dir.File("Halyard.session");
    auto opened = OpenClientSession(
        Callback({{"api_id", " 12345 "}, {"api_hash", ApiHash}, {"session_pathname", path}}));
    ASSERT_TRUE(opened.Session);
    EXPECT_EQ(opened.Session->ApiId, 12345);
    EXPECT_EQ(opened.ApiHash, ApiHash);
    ASSERT_TRUE(opened.DcSession);
    EXPECT_TRUE(opened.Session->DCSessions.empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(dynamic_cast<SessionStore*>(opened.Session->Store()), nullptr);
}

TEST(OpenClientSession, StoredSessionKeepsItsApiIdAndMainDcSession) {
    Silence silence;
    HalyardTest::TempDir dir;
    auto path = dir.File("Halyard.session");
    {
        auto opened = OpenClientSession(
            Callback({{"api_id", "99"}, {"api_hash", ApiHash}, {"session_pathname", path}}));
        opened.Session->MainDC = 2;
        opened.DcSession->AuthKey = Key(9);
        opened.DcSession->DataCenter = MakeOption(2, "149.154.167.50", 443);
        opened.Session->DCSessions[2] = opened.DcSession;
        opened.Session->Save();
    }
    std::vector<std::string> asked;
    auto opened = OpenClientSession(Callback({{"api_hash", ApiHash}, {"session_pathname", path}}, &asked));
    EXPECT_EQ(opened.Session->ApiId, 99);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "api_id"), 0) << "api_id was asked although stored";
    EXPECT_EQ(opened.DcSession, opened.Session->DCSessions.at(2));
    EXPECT_EQ(opened.DcSession->AuthKeyId, ComputeAuthKeyId(Key(9)));
}

TEST(OpenClientSession, MainDcWithoutEntryGetsANewDcSession) {
    Silence silence;
    auto stream = std::make_unique<MemorySessionStream>();
    auto session = Session::LoadOrCreate(std::move(stream), DecodeHex(ApiHash));
    session->ApiId = 5;
    session->MainDC = 4;
    session->DCSessions[2] = Keyed(1, MakeOption(2, "149.154.167.50", 443));
    session->Save();
    auto bytes = static_cast<MemorySessionStream*>(session->Store())->Data();
    auto opened =
        OpenClientSession(Callback({{"session_key", ApiHash}}), std::make_unique<MemorySessionStream>(bytes));
    EXPECT_EQ(opened.ApiHash, std::nullopt);
    EXPECT_EQ(opened.Session->MainDC, 4);
    ASSERT_TRUE(opened.DcSession);
    EXPECT_NE(opened.DcSession, opened.Session->DCSessions.at(2));
    EXPECT_EQ(opened.Session->DCSessions.count(4), 0u);
}

TEST(OpenClientSession, BadValuesFailBeforeOrAfterLoading) {
    Silence silence;
    auto open = [](std::map<std::string, std::string> values) {
        return OpenClientSession(Callback(std::move(values)), std::make_unique<MemorySessionStream>());
    };
    EXPECT_THROW(open({{"api_hash", "not hex"}, {"api_id", "1"}}), FormatError);
    EXPECT_THROW(open({{"api_hash", ApiHash}, {"api_id", "12x"}}), FormatError);
    EXPECT_THROW(open({{"api_hash", ApiHash}, {"api_id", "3000000000"}}), std::overflow_error);
    try {
        open({{"api_hash", ApiHash}});
        FAIL();
    } catch (const HalyardException& e) {
        EXPECT_STREQ(e.what(), "You must provide a config value for api_id");
    }
    // A key that is not hexadecimal fails before the store is read: nothing is loaded.
    bool read = false;
    class Watched : public MemorySessionStream {
    public:
        explicit Watched(bool* read) : read_(read) {}
        int64_t Length() const override {
            *read_ = true;
            return 0;
        }

    private:
        bool* read_;
    };
    EXPECT_THROW(OpenClientSession(Callback({{"session_key", "zz"}}), std::make_unique<Watched>(&read)),
                 FormatError);
    EXPECT_FALSE(read);
}
