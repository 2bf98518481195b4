// halyard/tl/schema/ must be exactly what tools/tlgen produces from the schema folder beside the checkout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> ReadFolder(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        auto ext = entry.path().extension();
        if (ext != ".h" && ext != ".cpp")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files[entry.path().filename().string()] = text.str();
    }
    return files;
}

TEST(Regenerate, CommittedSourcesMatchTheGenerator) {
    const char* source = std::getenv("HALYARD_SOURCE_DIR");
    if (!source)
        source = HALYARD_TEST_SOURCE_DIR;
    fs::path root(source);
    fs::path schema = root / ".." / "shared" / "schema";
    if (!fs::exists(schema / "api.tl") || !fs::exists(schema / "mtproto.tl") ||
        !fs::exists(schema / "secret.tl"))
        GTEST_SKIP() << "no schema folder at " << schema;
    if (std::system("python3 -c '' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not available";
    fs::path out = fs::temp_directory_path() /
                   ("tlgen-check-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                    std::to_string(std::rand()));
    fs::remove_all(out);
    std::string command = "python3 '" + (root / "tools" / "tlgen" / "tlgen.py").string() + "' '" +
                          schema.string() + "' '" + out.string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto generated = ReadFolder(out);
    auto committed = ReadFolder(root / "halyard" / "tl" / "schema");
    fs::remove_all(out);
    ASSERT_FALSE(generated.empty());
    for (const auto& [name, text] : generated) {
        auto it = committed.find(name);
        ASSERT_NE(it, committed.end()) << name << " is generated but not committed";
        EXPECT_TRUE(it->second == text) << name << " differs from the generator's output";
    }
    for (const auto& [name, text] : committed)
        EXPECT_TRUE(generated.count(name)) << name << " is committed but no longer generated";
}

} // namespace
