#include "app/caption.h"

#include <gtest/gtest.h>

using namespace Brightwave;

namespace {

LinkSettings Links() {
    return LinkSettings{"https://store/app", "https://repo/bw", "https://repo/ext", "https://chan/42",
                        "https://gh/"};
}

} // namespace

TEST(Caption, ExampleWithoutChangelog) {
    CaptionInputs in{std::nullopt, "9.1.2", "6.2"};
    EXPECT_EQ(ComposeFirstCaption(in, Links()), "- updated [tunewell](https://store/app) to v9.1.2\n"
                                                "\u2014 one of the most popular music streaming services!\n"
                                                "- [Brightwave](https://repo/bw) v6.2 included\n"
                                                "- [OpenTunewellSafariExtension](https://repo/ext) included\n"
                                                "\n"
                                                "@DeckhandIPAs");
}

TEST(Caption, EmptyChangelogIsPresent) {
    CaptionInputs in{std::string(), "9.1.2", "6.2"};
    EXPECT_EQ(ComposeFirstCaption(in, Links()), "- updated [tunewell](https://store/app) to v9.1.2\n"
                                                "\u2014 one of the most popular music streaming services!\n"
                                                "- updated: [Brightwave](https://repo/bw) v6.2\n"
                                                "- [OpenTunewellSafariExtension](https://repo/ext) included\n"
                                                "\n"
                                                "**\n"
                                                "@DeckhandIPAs");
}

TEST(Caption, AbsentVersionsContributeNothing) {
    CaptionInputs in{std::nullopt, std::nullopt, std::nullopt};
    auto text = ComposeFirstCaption(in, Links());
    EXPECT_EQ(text.substr(0, text.find('\n')), "- updated [tunewell](https://store/app) to v");
    EXPECT_NE(text.find("- [Brightwave](https://repo/bw) v included\n"), std::string::npos);
}

TEST(Caption, ChangelogBecomesOneBoldBlock) {
    CaptionInputs in{"* fixed crash (thanks @some-user)", "1", "2"};
    auto text = ComposeFirstCaption(in, Links());
    EXPECT_NE(
        text.find("\n\n*\u2022 fixed crash (thanks [@some-user](https://gh/some-user))*\n@DeckhandIPAs"),
        std::string::npos)
        << text;
}

TEST(Caption, SecondCaption) {
    EXPECT_EQ(ComposeSecondCaption(Links()), "\u2022 [Patched](https://chan/42)");
}

TEST(ChangelogTransform, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a*b", "a\u2022b"},
        {"thanks @user_name", "thanks [@user_name](https://gh/user_name)"},
        {"mail me@host.com", "mail me[@host](https://gh/host).com"},
        {"trailing @", "trailing @"},
        {"@ alone", "@ alone"},
        {"@@x", "@[@x](https://gh/x)"},
        {"@a-b_c9!", "[@a-b_c9](https://gh/a-b_c9)!"},
        {"@é", "@é"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TransformChangelog(c.in, Links()), c.out) << c.in;
}

TEST(GitHubUsername, NonOverlappingGreedyMatches) {
    auto matches = GitHubUsername("@ab @c-d x@e");
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].handle, "ab");
    EXPECT_EQ(matches[1].handle, "c-d");
    EXPECT_EQ(matches[2].position, 10u);
    EXPECT_EQ(matches[2].length, 2u);
}
