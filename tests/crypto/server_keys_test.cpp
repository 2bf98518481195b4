#include "halyard/crypto/published_constants.h"
#include "halyard/crypto/server_keys.h"
#include "halyard/util/errors.h"
#include "halyard/util/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace Halyard;
using namespace Halyard::Encryption;

namespace {

// Collects the level-1 lines and restores the environment around each test.
struct ServerKeysFixture : ::testing::Test {
    std::vector<std::string> lines;
    Helpers::LogSink previous;
    void SetUp() override {
        previous = Helpers::Log();
        Helpers::SetLog([this](int level, std::string_view text) {
            if (level == 1)
                lines.emplace_back(text);
        });
        unsetenv("HALYARD_SERVER_KEYS");
    }
    void TearDown() override {
        Helpers::SetLog(previous);
        unsetenv("HALYARD_SERVER_KEYS");
    }
};

constexpr int64_t ProductionKey = static_cast<int64_t>(0xd09d1d85de64fd85ULL);
constexpr int64_t TestKey = static_cast<int64_t>(0xb25898df208d2603ULL);

std::filesystem::path WriteTemporary(const std::string& name, const std::string& text) {
    auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()) + ".pem");
    std::ofstream(path) << text;
    return path;
}

} // namespace

TEST_F(ServerKeysFixture, PublishedKeysHaveTheirPublishedFingerprints) {
    auto blocks = SplitPemBlocks(BuiltInServerKeysPem);
    ASSERT_EQ(blocks.size(), 2u);
    for (const auto& block : blocks) {
        EXPECT_EQ(block.size(), 425u); // marker, five lines of 64, one of 40, end marker
        auto key = ParseRsaPublicKeyPem(block);
        EXPECT_EQ(key.n.size(), 256u);
        EXPECT_NE(key.n[0], 0);
        EXPECT_EQ(key.e, (std::vector<uint8_t>{0x01, 0x00, 0x01}));
    }
    EXPECT_EQ(static_cast<uint64_t>(RsaFingerprint(ParseRsaPublicKeyPem(blocks[0]))), 0xd09d1d85de64fd85ULL);
    EXPECT_EQ(static_cast<uint64_t>(RsaFingerprint(ParseRsaPublicKeyPem(blocks[1]))), 0xb25898df208d2603ULL);

    ServerKeys keys;
    keys.LoadDefaultPublicKeys();
    EXPECT_EQ(keys.Fingerprints(), (std::vector<int64_t>{TestKey, ProductionKey})); // in fingerprint order
    EXPECT_EQ(lines, (std::vector<std::string>{"Loaded a public key with fingerprint D09D1D85DE64FD85",
                                               "Loaded a public key with fingerprint B25898DF208D2603"}));
}

TEST_F(ServerKeysFixture, EnvironmentFileReplacesTheBuiltInKeys) {
    auto path = WriteTemporary("halyard_keys", SplitPemBlocks(BuiltInServerKeysPem)[1]);
    setenv("HALYARD_SERVER_KEYS", path.c_str(), 1);
    EXPECT_EQ(DefaultServerKeysSetting(), path.string());
    EXPECT_EQ(ServerKeys::Default().Fingerprints(), std::vector<int64_t>{TestKey});
    std::filesystem::remove(path);
    EXPECT_THROW(ServerKeys::Default(), HalyardException); // the file is gone
    unsetenv("HALYARD_SERVER_KEYS");
    EXPECT_EQ(DefaultServerKeysSetting(), BuiltInServerKeysPem);
}

TEST_F(ServerKeysFixture, SettingIsPemTextOrAPath) {
    auto blocks = SplitPemBlocks(BuiltInServerKeysPem);
    auto path = WriteTemporary("halyard_setting", blocks[0]);
    struct Case {
        std::string setting;
        std::vector<int64_t> fingerprints; // empty: fails
    } cases[] = {
        {blocks[1], {TestKey}},
        {"comment line\n" + blocks[0] + "\n" + blocks[1] + "\n", {TestKey, ProductionKey}},
        {path.string(), {ProductionKey}},
        {path.string() + ".missing", {}},
        {"", {}},
        {"-----BEGIN RSA PUBLIC KEY-----\nnot base64\n-----END RSA PUBLIC KEY-----\n", {}},
        {"-----BEGIN truncated", {}},
    };
    for (const auto& c : cases) {
        if (c.fingerprints.empty())
            EXPECT_THROW(ServerKeys::FromSetting(c.setting), HalyardException) << c.setting;
        else
            EXPECT_EQ(ServerKeys::FromSetting(c.setting).Fingerprints(), c.fingerprints) << c.setting;
    }
    std::filesystem::remove(path);
}

TEST_F(ServerKeysFixture, RejectsOtherPemTypesAndGarbage) {
    EXPECT_THROW(ParseRsaPublicKeyPem("not a key"), HalyardException);
    std::string pem = SplitPemBlocks(BuiltInServerKeysPem)[0];
    std::string wrongType = pem;
    wrongType.replace(wrongType.find("RSA PUBLIC KEY"), 14, "PUBLIC KEY");
    EXPECT_THROW(ParseRsaPublicKeyPem(wrongType), HalyardException);
    std::string corrupted = pem;
    corrupted[40] = corrupted[40] == 'A' ? 'B' : 'A';
    // A changed digit either breaks the DER or gives another key: never the same fingerprint.
    try {
        EXPECT_NE(RsaFingerprint(ParseRsaPublicKeyPem(corrupted)),
                  static_cast<int64_t>(0xd09d1d85de64fd85ULL));
    } catch (const HalyardException&) {
    }
}

TEST_F(ServerKeysFixture, LoadingTheSameKeyTwiceReplacesItsEntry) {
    auto pem = SplitPemBlocks(BuiltInServerKeysPem)[0];
    ServerKeys keys;
    EXPECT_TRUE(keys.Empty());
    keys.LoadPublicKey(pem);
    keys.LoadPublicKey(pem);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(keys.Fingerprints(), std::vector<int64_t>{ProductionKey});
    ASSERT_NE(keys.Find(ProductionKey), nullptr);
    EXPECT_EQ(keys.Find(ProductionKey)->n, ParseRsaPublicKeyPem(pem).n);
    EXPECT_EQ(keys.Find(TestKey), nullptr);
}
