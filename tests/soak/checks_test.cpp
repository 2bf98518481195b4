// The checks a soak run ends with, on records written by hand: they must tell a whole album posted
// once from every other outcome, and a session file that loads from one that does not.

#include "halyard/session/session.h"
#include "halyard/session/session_store.h"
#include "halyard/util/encoding.h"
#include "tests/soak/checks.h"
#include "tests/support/session_load.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <random>

using namespace HalyardSoak;

namespace {

class SoakChecks : public testing::Test {
protected:
    SoakChecks() {
        dir = std::filesystem::temp_directory_path() / ("halyard-soak-checks-" + std::to_string(::getpid()) +
                                                        "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
    }
    ~SoakChecks() override { std::filesystem::remove_all(dir); }

    static nlohmann::json Item(const Document& d, const std::string& sha) {
        return {{"file_name", d.name}, {"size", d.bytes.size()}, {"sha256", sha}, {"random_id", 1}};
    }
    static std::string Album(const std::vector<nlohmann::json>& items) {
        return nlohmann::json{{"channel_id", 1}, {"posted_by", 2}, {"items", items}}.dump();
    }
    void WriteRecord(const std::vector<std::string>& lines) {
        std::ofstream out(dir / "channel.jsonl");
        for (auto& l : lines)
            out << l << "\n";
    }

    std::filesystem::path dir;
    std::vector<Document> documents{{"soak-1.bin", {1, 2, 3}}, {"soak-2.bin", {4, 5, 6, 7}}};
};

} // namespace

TEST_F(SoakChecks, AlbumPostedOnceAndWholeOrNotAtAll) {
    auto first = Item(documents[0], Sha256Hex(documents[0].bytes));
    auto second = Item(documents[1], Sha256Hex(documents[1].bytes));
    auto whole = Album({first, second});
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> record; // none: no file
        bool postSucceeded;
        const char* problem; // part of the reason, or null for none
    };
    const Case cases[] = {
        {"nothing posted, none reported", std::nullopt, false, nullptr},
        {"nothing posted, success reported", std::nullopt, true, "no album was posted"},
        {"empty record, success reported", std::vector<std::string>{}, true, "no album was posted"},
        {"posted once", std::vector<std::string>{whole}, true, nullptr},
        {"posted once, the answer lost", std::vector<std::string>{whole}, false, nullptr},
        {"posted twice", std::vector<std::string>{whole, whole}, true, "posted 2 times"},
        {"one item of two", std::vector<std::string>{Album({first})}, false, "instead of 2 items"},
        {"items swapped", std::vector<std::string>{Album({second, first})}, true, "album item 0"},
        {"other bytes", std::vector<std::string>{Album({first, Item(documents[1], Sha256Hex({9}))})}, true,
         "album item 1"},
        {"not JSON", std::vector<std::string>{"{\"items\": ["}, false, "does not parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "channel.jsonl");
        if (c.record)
            WriteRecord(*c.record);
        auto problem = AlbumProblem(dir / "channel.jsonl", documents, c.postSucceeded);
        if (!c.problem) {
            EXPECT_FALSE(problem) << *problem;
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
}

TEST_F(SoakChecks, SessionFileLoadsOnlyUnderItsKey) {
    const std::string apiHash = "7e57dc0000000000000000000000a5c1";
    auto path = dir / "saved.session";
    EXPECT_TRUE(HalyardTest::SessionLoadProblem(path, apiHash));
    {
        auto key = Halyard::Helpers::DecodeHex(apiHash);
        auto session =
            Halyard::Session::LoadOrCreate(std::make_unique<Halyard::SessionStore>(path.string()), key);
        session->UserId = 42;
        session->Save();
        session->Dispose();
    }
    EXPECT_FALSE(HalyardTest::SessionLoadProblem(path, apiHash));
    auto other = HalyardTest::SessionLoadProblem(path, "00112233445566778899aabbccddeeff");
    ASSERT_TRUE(other);
    EXPECT_NE(other->find("does not load"), std::string::npos) << *other;

    auto garbage = dir / "garbage.session";
    std::ofstream(garbage) << "not a session file at all, but long enough to have a header";
    EXPECT_TRUE(HalyardTest::SessionLoadProblem(garbage, apiHash));
}
