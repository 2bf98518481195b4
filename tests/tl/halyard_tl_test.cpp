// The halyard-tl inspector, run as people run it: lines of hexadecimal on standard input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string RunTool(const std::string& mode, const std::string& input) {
    auto path = std::filesystem::temp_directory_path() / ("halyard-tl-input-" + std::to_string(::getpid()));
    {
        std::ofstream out(path);
        out << input;
    }
    std::string command = std::string("'") + HALYARD_TL_BINARY + "' " + mode + " < '" + path.string() + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        pclose(pipe);
    }
    std::filesystem::remove(path);
    return output;
}

TEST(HalyardTl, JsonLines) {
    EXPECT_EQ(RunTool("json", "4ca5e8dd01000000000000000200000000000000\n\nea183b7f\n"),
              "{\"_\":\"InputPeerUser\",\"user_id\":1,\"access_hash\":2}\nnull\n");
    // a request, with a flag switch, a vector and a nested object
    EXPECT_EQ(
        RunTool("json", "2cffa367 00000000 d2040000 0468617368 000000 05746f6b 656e0000\n"),
        "{\"_\":\"Methods::Auth_ImportBotAuthorization\",\"flags\":0,\"api_id\":1234,\"api_hash\":\"hash\","
        "\"bot_auth_token\":\"token\"}\n");
}

TEST(HalyardTl, RoundTripAndErrors) {
    EXPECT_EQ(RunTool("roundtrip", "4CA5E8DD 01000000 00000000 02000000 00000000\nea183b7f\n"),
              "4ca5e8dd01000000000000000200000000000000\nea183b7f\n");
    EXPECT_EQ(
        RunTool("roundtrip", "0df0ad0b\n4ca5e8dd01\nzz\n4ca5e8dd0100000000000000020000000000000000000000\n"),
        "error: Cannot find type for ctor #badf00d\n"
        "error: Unable to read beyond the end of the stream.\n"
        "error: not hexadecimal: 'z'\n"
        "error: 4 bytes left after the object\n");
}

TEST(HalyardTl, UsageWithoutMode) {
    EXPECT_EQ(RunTool("", "00000000\n"), "");
}

} // namespace
