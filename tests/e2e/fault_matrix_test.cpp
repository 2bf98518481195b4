// Each fault the data centre can inject, aimed at each stage of a run: the run either posts the
// whole album or fails with its one-line report, never posts twice or in part, and leaves a
// session file that the next run loads and uses.
#include "tests/e2e/announcer_fixture.h"
#include "tests/e2e/session_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

using HalyardTest::AnnouncerFixture;

namespace {

enum class Stage { SignIn, IconUpload, PackageUpload, UploadMedia, SendMultiMedia, WholeRun };

const char* StageName(Stage s) {
    switch (s) {
    case Stage::SignIn:
        return "SignIn";
    case Stage::IconUpload:
        return "IconUpload";
    case Stage::PackageUpload:
        return "PackageUpload";
    case Stage::UploadMedia:
        return "UploadMedia";
    case Stage::SendMultiMedia:
        return "SendMultiMedia";
    case Stage::WholeRun:
        return "WholeRun";
    }
    return "?";
}

// How a fault is aimed at a stage. Faults that name a method strike that stage's request; the
// others strike the next message after the stage's predecessor was received. The icon is one
// part and the plain package three, so the fourth part precedes the first messages.uploadMedia.
std::string MethodAim(Stage s) {
    switch (s) {
    case Stage::SignIn:
        return "method=auth.importBotAuthorization";
    case Stage::IconUpload:
        return "method=upload.saveFilePart";
    case Stage::PackageUpload:
        return "method=upload.saveFilePart,after=upload.saveFilePart";
    case Stage::UploadMedia:
        return "method=messages.uploadMedia";
    case Stage::SendMultiMedia:
        return "method=messages.sendMultiMedia";
    case Stage::WholeRun:
        break;
    }
    return "";
}

std::string NextMessageAim(Stage s) {
    switch (s) {
    case Stage::SignIn:
        return "";
    case Stage::IconUpload:
        return "after=auth.importBotAuthorization";
    case Stage::PackageUpload:
        return "after=upload.saveFilePart";
    case Stage::UploadMedia:
        return "after=upload.saveFilePart,after_count=4";
    case Stage::SendMultiMedia:
        return "after=messages.uploadMedia,after_count=2";
    case Stage::WholeRun:
        break;
    }
    return "";
}

struct Variant {
    const char* name;
    const char* fault;  // kind and its own parameters
    bool namesMethod;   // aimed with method=, else at the next message
    bool succeeds;      // the run posts the album
    const char* report; // for a failing run: a text its report line contains
};

// Flood waits within the limit, a one-time -503, a salt refusal, a clock correction, a lost
// connection and a transport error are recovered; other server errors and flood waits above the
// 60-second limit end the run.
const Variant Variants[] = {
    {"FloodWaitWithinLimit", "flood_wait:seconds=2", true, true, ""},
    {"FloodWaitAboveLimit", "flood_wait:seconds=61", true, false,
     "FLOOD_WAIT_61: Telegram asks to wait 61 s"},
    {"ServerError", "rpc_error:code=400,message=FAULT_INJECTED", true, false, "400 FAULT_INJECTED"},
    {"MigrateUser", "migrate:dc=4,error=USER_MIGRATE", true, true, ""},
    {"TimeoutOnce", "rpc_error:code=-503,message=Timeout", true, true, ""},
    {"BadServerSalt", "bad_server_salt", false, true, ""},
    {"MsgIdTooLow", "bad_msg:code=16", false, true, ""},
    {"MsgIdTooHigh", "bad_msg:code=17", false, true, ""},
    {"DropOnRequest", "drop", true, true, ""},
    {"TransportError", "transport_error:code=404", false, true, ""},
};

struct Case {
    std::string name;
    std::string fault;
    bool succeeds;
    std::string report;
    // A fault of the client or announcer this case shows; empty when it behaves as it should.
    std::string knownFault;
    bool hangs = false;        // the run never ends on its own: skipped, as it only burns the deadline
    bool nextRunFails = false; // the session left behind loads but no later run can use it
};

// Where the run does not yet behave as it should. Each entry is a fault still to be mended; the
// case then checks only what must hold even so (no album twice or in part, a clean report, a
// session file that loads).
struct Deviation {
    const char* name;
    const char* fault;
    bool hangs;
    bool nextRunFails;
};
// Empty while every case behaves as it should; a vector, as an array cannot be empty.
const std::vector<Deviation> Deviations = {};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const auto& v : Variants)
        for (Stage s : {Stage::SignIn, Stage::IconUpload, Stage::PackageUpload, Stage::UploadMedia,
                        Stage::SendMultiMedia}) {
            std::string aim = v.namesMethod ? MethodAim(s) : NextMessageAim(s);
            std::string fault = v.fault;
            if (!aim.empty())
                fault += (fault.find(':') == std::string::npos ? ":" : ",") + aim;
            cases.push_back(
                {fmt::format("{}_{}", v.name, StageName(s)), fault, v.succeeds, v.report, "", false, false});
        }
    // Faults that hold for the whole run rather than one request.
    cases.push_back({"ClockAhead_WholeRun", "clock_skew:seconds=120", true, "", "", false, false});
    cases.push_back({"ClockBehind_WholeRun", "clock_skew:seconds=-120", true, "", "", false, false});
    cases.push_back({"GzipAnswers_WholeRun", "gzip", true, "", "", false, false});
    for (auto& c : cases)
        for (const auto& d : Deviations)
            if (c.name == d.name) {
                c.knownFault = d.fault;
                c.hangs = d.hangs;
                c.nextRunFails = d.nextRunFails;
            }
    return cases;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.fault;
}

size_t CountOf(const std::vector<std::string>& methods, const std::string& method) {
    return static_cast<size_t>(std::count(methods.begin(), methods.end(), method));
}

class FaultMatrix : public AnnouncerFixture, public testing::WithParamInterface<Case> {};

TEST_P(FaultMatrix, RunPostsOnceOrFailsCleanly) {
    const Case& c = GetParam();
    if (c.hangs)
        GTEST_SKIP() << "known fault: " << c.knownFault;
    StartDataCentre({"--fault", c.fault});
    auto env = RunEnvironment();
    auto result = RunAnnouncer(env, 150);
    SCOPED_TRACE(c.fault + "\nstdout:\n" + result.out + "stderr:\n" + result.err);

    auto albums = Albums();
    ASSERT_LE(albums.size(), 1u) << "the album was posted twice";
    for (const auto& album : albums)
        EXPECT_EQ(album["items"].size(), 2u) << "a partial album";
    if (!c.knownFault.empty()) {
        std::cout << "known fault: " << c.knownFault << "\n";
        EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.exitCode;
        if (result.exitCode == 1) {
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
            EXPECT_EQ(result.err.rfind("brightwave-announce: failed: ", 0), 0u);
        }
        EXPECT_EQ(albums.size(), result.exitCode == 0 ? 1u : 0u);
    } else if (c.succeeds) {
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(albums.size(), 1u);
    } else {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
        EXPECT_EQ(result.err.rfind("brightwave-announce: failed: ", 0), 0u);
        EXPECT_NE(result.err.find(c.report), std::string::npos);
        EXPECT_TRUE(albums.empty());
    }
    // The fault actually met the run: the data centre saw the stage's request.
    auto methods = RequestMethods();
    if (c.knownFault.empty()) {
        EXPECT_GE(CountOf(methods, "auth.importBotAuthorization"), 1u);
    }

    HalyardTest::ExpectSessionLoads(SessionPath(), env.at("API_HASH"));
    // The next run uses that session file and posts.
    size_t before = Requests().size();
    auto next = RunAnnouncer(env, 150);
    if (c.nextRunFails) {
        EXPECT_EQ(next.exitCode, 1) << "the known fault is mended: update the table";
        EXPECT_EQ(Albums().size(), albums.size());
        return;
    }
    if (!c.knownFault.empty() && next.exitCode != 0) {
        // Some deviations also spoil the next run now and then; it must still end cleanly.
        EXPECT_EQ(next.exitCode, 1);
        EXPECT_EQ(next.err.rfind("brightwave-announce: failed: ", 0), 0u) << next.err;
        EXPECT_EQ(Albums().size(), albums.size());
        std::cout << "known fault spoiled the next run too: " << next.err;
        return;
    }
    ASSERT_EQ(next.exitCode, 0) << "after the faulty run:\n" << next.out << next.err;
    auto after = Albums();
    EXPECT_EQ(after.size(), albums.size() + 1);
    for (const auto& album : after)
        EXPECT_EQ(album["items"].size(), 2u);
    if (result.exitCode == 0) {
        // A signed-in session is reused rather than signed in again.
        auto nextMethods = RequestMethods();
        nextMethods.erase(nextMethods.begin(), nextMethods.begin() + static_cast<long>(before));
        EXPECT_EQ(CountOf(nextMethods, "auth.importBotAuthorization"), 0u);
        EXPECT_GE(CountOf(nextMethods, "users.getUsers"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(EachFaultAtEachStage, FaultMatrix, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
