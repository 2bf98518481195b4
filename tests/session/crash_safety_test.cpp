// A process saving its session in a loop is killed at random moments; the file must always load
// and hold the last state whose save returned, or the one being saved.

#include "halyard/session/session.h"
#include "halyard/session/session_store.h"

#include "dc_option_fixture.h"
#include "halyard/util/log.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Halyard;

namespace {

const std::vector<uint8_t> Key = std::vector<uint8_t>(32, 0x5c);

// State number i. Sizes cycle huge, large, small, small, so that blocks rotate, go back to the
// front, and a small block follows a large one lying at the front.
void FillState(Session& session, int64_t i) {
    session.UserId = i;
    session.ApiId = static_cast<int32_t>(i % 1000 + 1);
    session.MainDC = 2;
    session.DCSessions.clear();
    auto dc = std::make_shared<DCSession>();
    dc->AuthKey.assign(256, static_cast<uint8_t>(i));
    dc->Salt = i * 7919;
    int salts = static_cast<int>((i * 7) % 5);
    if (salts) {
        dc->Salts.emplace();
        for (int k = 0; k < salts; ++k)
            (*dc->Salts)[TL::FromUnixSeconds(1766206800 + 1800 * k)] = i + k;
    }
    dc->DataCenter = HalyardTest::MakeOption(2, "149.154.167.50", 443);
    dc->Layer = 203;
    session.DCSessions[2] = dc;
    session.DcOptions.reset();
    if (int options = i % 4 == 1 ? 120 : i % 4 == 2 ? 30 : 0) {
        session.DcOptions.emplace();
        for (int k = 0; k < options + i % 3; ++k)
            session.DcOptions->push_back(
                HalyardTest::MakeOption(k % 5 + 1, "10.0.0." + std::to_string(k), 443));
    }
}

std::string ExpectedJson(int64_t i) {
    Session session;
    FillState(session, i);
    return session.ToJson();
}

// The child: continues from the state on disk and reports each completed save on the pipe.
[[noreturn]] void SaveForever(const std::string& path, int reportFd) {
    try {
        auto session = Session::LoadOrCreate(std::make_unique<SessionStore>(path), Key);
        for (int64_t i = session->UserId + 1;; ++i) {
            FillState(*session, i);
            session->Save();
            if (::write(reportFd, &i, sizeof i) != sizeof i)
                ::_exit(3);
        }
    } catch (...) {
        ::_exit(2);
    }
}

} // namespace

TEST(SessionCrashSafety, KilledWhileSavingAlwaysReloadsASavedState) {
    auto oldLog = Helpers::Log();
    Helpers::SetLog([](int, std::string_view) {});
    HalyardTest::TempDir dir;
    const std::string path = dir.File("Halyard.session");
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUs(0, 8000);
    int64_t onDisk = 0;
    int reloadsOfTheUnreportedSave = 0;
    int64_t largestFile = 0;
    for (int round = 0; round < 200; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            SaveForever(path, fds[1]);
        }
        ::close(fds[1]);
        int64_t reported = 0, value = 0;
        // Even rounds may kill the child before or during its first save; odd rounds let it
        // complete one first, so the saves keep progressing however loaded the machine is.
        if (round % 2 == 1) {
            ASSERT_EQ(::read(fds[0], &reported, sizeof reported), ssize_t(sizeof reported));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
        while (::read(fds[0], &value, sizeof value) == sizeof value)
            reported = value;
        ::close(fds[0]);

        std::shared_ptr<Session> loaded;
        ASSERT_NO_THROW(loaded = Session::LoadOrCreate(std::make_unique<SessionStore>(path), Key))
            << "round " << round;
        int64_t state = loaded->UserId;
        int64_t lastComplete = reported ? reported : onDisk;
        ASSERT_TRUE(state == lastComplete || state == lastComplete + 1)
            << "round " << round << ": loaded state " << state << ", last completed save " << lastComplete;
        if (state != 0) {
            ASSERT_EQ(loaded->ToJson(), ExpectedJson(state)) << "round " << round;
        }
        reloadsOfTheUnreportedSave += state == lastComplete + 1;
        onDisk = state;
        loaded.reset();
        largestFile = std::max<int64_t>(largestFile, std::filesystem::file_size(path));
    }
    Helpers::SetLog(oldLog);
    EXPECT_GE(onDisk, 100) << "the children hardly saved anything";
    RecordProperty("saves", std::to_string(onDisk));
    RecordProperty("reloads_of_unreported_save", reloadsOfTheUnreportedSave);
    RecordProperty("largest_file", std::to_string(largestFile));
}
