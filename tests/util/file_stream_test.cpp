#include "halyard/util/errors.h"
#include "halyard/util/file_stream.h"

#include "tests/support/run_async.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Halyard;

TEST(FileStream, ReadsWholeFileWithLength) {
    auto path = std::filesystem::temp_directory_path() / ("halyard-fs-" + std::to_string(getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 1000; ++i)
            out.put(static_cast<char>(i));
    }
    FileStream stream(path.string());
    EXPECT_TRUE(stream.CanSeek());
    EXPECT_EQ(stream.Length(), 1000);
    std::vector<uint8_t> buffer(1500);
    EXPECT_EQ(HalyardTest::RunAsync(Helpers::FullReadAsync(stream, buffer)), 1000u);
    EXPECT_EQ(buffer[999], static_cast<uint8_t>(999));
    stream.Close();
    EXPECT_TRUE(stream.IsClosed());
    EXPECT_THROW(HalyardTest::RunAsync(stream.ReadSomeAsync(buffer)), ObjectDisposedError);
    std::filesystem::remove(path);
}

TEST(FileStream, MissingFileOrDirectoryNamesThePath) {
    for (std::string path : {"/nonexistent/package.ipa", "/tmp"}) {
        try {
            FileStream stream(path);
            FAIL() << "opened " << path;
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

TEST(MemoryStream, UnseekableHidesLength) {
    MemoryStream stream({1, 2, 3}, false);
    EXPECT_FALSE(stream.CanSeek());
    EXPECT_THROW(stream.Length(), NotImplementedError);
    std::vector<uint8_t> buffer(2);
    EXPECT_EQ(HalyardTest::RunAsync(stream.ReadSomeAsync(buffer)), 2u);
    EXPECT_EQ(HalyardTest::RunAsync(stream.ReadSomeAsync(buffer)), 1u);
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(HalyardTest::RunAsync(stream.ReadSomeAsync(buffer)), 0u);
}

TEST(MemoryStream, WriteOverwritesThenAppends) {
    MemoryStream stream({1, 2, 3});
    stream.Seek(2);
    std::vector<uint8_t> more{9, 8, 7};
    HalyardTest::RunAsync(stream.WriteAsync(more));
    EXPECT_EQ(stream.Data(), (std::vector<uint8_t>{1, 2, 9, 8, 7}));
}
