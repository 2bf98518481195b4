#include "halyard/session/session_store.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>

using namespace Halyard;

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::pair<int32_t, int32_t> Header(const std::vector<uint8_t>& file) {
    auto at = [&](size_t i) {
        return static_cast<int32_t>(uint32_t(file[i]) | uint32_t(file[i + 1]) << 8 |
                                    uint32_t(file[i + 2]) << 16 | uint32_t(file[i + 3]) << 24);
    };
    return {at(0), at(4)};
}

std::vector<uint8_t> Block(size_t size, uint8_t fill) {
    return std::vector<uint8_t>(size, fill);
}

} // namespace

TEST(SessionStore, NewFileHasNoBlockAndFirstWriteGoesToOffset8) {
    HalyardTest::TempDir dir;
    auto path = dir.File("Halyard.session");
    SessionStore store(path);
    EXPECT_EQ(store.Length(), 0);
    store.Write(Block(96, 0xAB));
    auto file = ReadFile(path);
    ASSERT_EQ(file.size(), 8u + 96u);
    EXPECT_EQ(Header(file), std::make_pair(8, 96));
    EXPECT_EQ(file[8], 0xAB);
    EXPECT_EQ(file.back(), 0xAB);
    EXPECT_EQ(store.Length(), 96);
}

TEST(SessionStore, IsCreatedReadableByTheOwnerOnly) {
    HalyardTest::TempDir dir;
    auto path = dir.File("Halyard.session");
    mode_t old = ::umask(0);
    { SessionStore store(path); }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SessionStore, EqualBlocksCycleThroughThreeSlots) {
    HalyardTest::TempDir dir;
    auto path = dir.File("s");
    SessionStore store(path);
    const int32_t L = 112;
    std::vector<int32_t> offsets;
    for (int i = 0; i < 5; ++i) {
        store.Write(Block(L, uint8_t(i + 1)));
        auto file = ReadFile(path);
        auto [p, n] = Header(file);
        EXPECT_EQ(n, L);
        EXPECT_EQ(file[p], uint8_t(i + 1));
        offsets.push_back(p);
    }
    EXPECT_EQ(offsets, (std::vector<int32_t>{8, 8 + L, 8 + 2 * L, 8, 8 + L}));
    EXPECT_EQ(ReadFile(path).size(), size_t(8 + 3 * L)); // never shortened, never larger
}

TEST(SessionStore, MuchSmallerBlockGoesBackToTheFront) {
    HalyardTest::TempDir dir;
    auto path = dir.File("s");
    SessionStore store(path);
    store.Write(Block(96, 1));  // at 8
    store.Write(Block(300, 2)); // at 104, W = 404
    store.Write(Block(96, 3));  // 404 > 3 * 96: front
    auto file = ReadFile(path);
    auto [p, n] = Header(file);
    EXPECT_EQ(p, 8);
    EXPECT_EQ(n, 96);
    EXPECT_EQ(file[8], 3);
    EXPECT_EQ(store.NextWriteOffset(), 8 + 96);
    store.Write(Block(96, 4)); // 104 is not above 288: after the current block
    EXPECT_EQ(Header(ReadFile(path)), std::make_pair(104, 96));
}

TEST(SessionStore, FrontIsKeptWhileTheCurrentBlockLiesThere) {
    HalyardTest::TempDir dir;
    auto path = dir.File("s");
    SessionStore store(path);
    store.Write(Block(400, 1)); // at 8, W = 408
    store.Write(Block(96, 2));  // 408 > 288 but [8, 104) is inside the current block
    auto file = ReadFile(path);
    auto [p, n] = Header(file);
    EXPECT_EQ(p, 408);
    EXPECT_EQ(n, 96);
    // The previous block is intact: a crash before the header switch would still find it whole.
    for (int i = 8; i < 408; ++i)
        ASSERT_EQ(file[i], 1) << i;
    store.Write(Block(96, 3)); // W = 504 > 288, front is free now
    EXPECT_EQ(Header(ReadFile(path)), std::make_pair(8, 96));
}

TEST(SessionStore, ReopenedStoreIsPositionedAtTheCurrentBlock) {
    HalyardTest::TempDir dir;
    auto path = dir.File("s");
    {
        SessionStore store(path);
        store.Write(Block(80, 1));
        store.Write(Block(80, 2));
    }
    SessionStore store(path);
    EXPECT_EQ(store.Length(), 80);
    EXPECT_EQ(store.Position(), 88);
    EXPECT_EQ(store.NextWriteOffset(), 168);
    std::vector<uint8_t> data(80);
    EXPECT_EQ(store.Read(data), 80u);
    EXPECT_EQ(data, Block(80, 2));
    store.Write(Block(80, 3));
    EXPECT_EQ(Header(ReadFile(path)), std::make_pair(168, 80));
}

TEST(SessionStore, FileShorterThanTheHeaderIsNew) {
    HalyardTest::TempDir dir;
    auto path = dir.File("s");
    WriteFile(path, {1, 2, 3, 4, 5});
    SessionStore store(path);
    EXPECT_EQ(store.Length(), 0);
    store.Write(Block(64, 7));
    auto file = ReadFile(path);
    ASSERT_EQ(file.size(), 72u);
    EXPECT_EQ(Header(file), std::make_pair(8, 64));
    EXPECT_EQ(file[8], 7);
}

TEST(SessionStore, HeaderBeyondTheEndGivesAShortRead) {
    HalyardTest::TempDir dir;
    auto path = dir.File("s");
    WriteFile(path, {100, 0, 0, 0, 64, 0, 0, 0, 9, 9});
    SessionStore store(path);
    EXPECT_EQ(store.Length(), 64);
    std::vector<uint8_t> data(64);
    EXPECT_EQ(store.Read(data), 0u);
}

TEST(SessionStore, SecondOpenFailsAtOnceNamingThePath) {
    HalyardTest::TempDir dir;
    auto path = dir.File("locked.session");
    SessionStore first(path);
    try {
        SessionStore second(path);
        FAIL() << "a second store opened the same file";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    first.Close();
    EXPECT_NO_THROW(SessionStore third(path));
}

TEST(SessionStore, SecondProcessIsRefused) {
    HalyardTest::TempDir dir;
    auto path = dir.File("locked.session");
    SessionStore first(path);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 3;
        try {
            SessionStore second(path);
            code = 0;
        } catch (const std::system_error& e) {
            code = std::string(e.what()).find(path) != std::string::npos ? 1 : 2;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(SessionStore, UnopenablePathThrowsNamingIt) {
    HalyardTest::TempDir dir;
    auto path = dir.File("missing-dir/Halyard.session");
    try {
        SessionStore store(path);
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
    }
}

TEST(SessionStore, ZeroHeaderLeftByACrashBeforeTheFirstHeaderIsNew) {
    // The first block was (partly) written at 8, the header never: bytes 0..7 are still zero.
    HalyardTest::TempDir dir;
    auto path = dir.File("s");
    std::vector<uint8_t> file(8 + 50, 0xCD);
    std::fill_n(file.begin(), 8, 0);
    WriteFile(path, file);
    SessionStore store(path);
    EXPECT_EQ(store.Length(), 0);
    EXPECT_EQ(store.NextWriteOffset(), 8);
    store.Write(Block(64, 0x11));
    auto after = ReadFile(path);
    EXPECT_EQ(Header(after), std::make_pair(8, 64));
    EXPECT_EQ(after[8], 0x11);
}
