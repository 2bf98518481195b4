#include "app/caption_entities.h"

#include "halyard/tl/schema/all.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Brightwave;

namespace {

LinkSettings Links() {
    return LinkSettings{"https://store/app", "https://repo/bw", "https://repo/ext", "https://chan/42",
                        "https://gh/"};
}

struct Converted {
    std::string text;
    std::vector<std::string> entities;
};

std::string Describe(const TL::MessageEntity& e) {
    if (auto* link = dynamic_cast<const TL::MessageEntityTextUrl*>(&e))
        return "link " + std::to_string(link->offset) + " " + std::to_string(link->length) + " " + link->url;
    if (auto* bold = dynamic_cast<const TL::MessageEntityBold*>(&e))
        return "bold " + std::to_string(bold->offset) + " " + std::to_string(bold->length);
    return std::string("other ") + e.TypeName();
}

Converted Describe(const ConvertedCaption& caption) {
    Converted c{caption.text, {}};
    for (const auto& e : caption.entities)
        c.entities.push_back(Describe(*e));
    return c;
}

Converted Convert(std::string markdown) {
    return Describe(ConvertCaption(nullptr, std::move(markdown)));
}

} // namespace

TEST(CaptionEntities, ExampleWithoutChangelog) {
    auto c = Describe(FirstCaption(nullptr, {std::nullopt, "9.1.2", "6.2"}, Links()));
    EXPECT_EQ(c.text, "- updated tunewell to v9.1.2\n"
                      "\u2014 one of the most popular music streaming services!\n"
                      "- Brightwave v6.2 included\n"
                      "- OpenTunewellSafariExtension included\n"
                      "\n"
                      "@DeckhandIPAs");
    // The em dash is one UTF-16 unit but three UTF-8 bytes: the later offsets count units.
    EXPECT_EQ(c.entities,
              (std::vector<std::string>{"link 10 8 https://store/app", "link 83 10 https://repo/bw",
                                        "link 110 27 https://repo/ext"}));
}

TEST(CaptionEntities, ChangelogIsOneBoldBlockWithProfileLinks) {
    auto c = Convert(
        ComposeFirstCaption({"* fixed crash (thanks @some-user)\n* second", "9.1.2", "6.2"}, Links()));
    EXPECT_EQ(c.text, "- updated tunewell to v9.1.2\n"
                      "\u2014 one of the most popular music streaming services!\n"
                      "- updated: Brightwave v6.2\n"
                      "- OpenTunewellSafariExtension included\n"
                      "\n"
                      "\u2022 fixed crash (thanks @some-user)\n"
                      "\u2022 second\n"
                      "@DeckhandIPAs");
    EXPECT_EQ(c.entities,
              (std::vector<std::string>{"link 10 8 https://store/app", "link 92 10 https://repo/bw",
                                        "link 110 27 https://repo/ext", "bold 148 42",
                                        "link 170 10 https://gh/some-user"}));
}

TEST(CaptionEntities, EmptyChangelogLeavesTwoEmptyLinesAndNoBold) {
    auto c = Convert(ComposeFirstCaption({std::string(), "9.1.2", "6.2"}, Links()));
    EXPECT_NE(c.text.find("- OpenTunewellSafariExtension included\n\n\n@DeckhandIPAs"), std::string::npos)
        << c.text;
    EXPECT_EQ(c.entities.size(), 3u);
    for (const auto& e : c.entities)
        EXPECT_EQ(e.rfind("link ", 0), 0u) << e;
}

TEST(CaptionEntities, CarriageReturnsAreRemoved) {
    auto c = Convert(ComposeFirstCaption({"a\r\nb\r\n", "1", "2"}, Links()));
    EXPECT_EQ(c.text.find('\r'), std::string::npos);
    EXPECT_NE(c.text.find("included\n\na\nb\n\n@DeckhandIPAs"), std::string::npos) << c.text;
    EXPECT_EQ(c.entities.at(3), "bold 142 4");
}

TEST(CaptionEntities, HandleWithUnderscoreIsNotALink) {
    auto c = Convert(ComposeFirstCaption({"thanks @a_b", "1", "2"}, Links()));
    // The underscore opens italics inside the link text, so "](" no longer closes a link.
    EXPECT_NE(c.text.find("@ab](https://gh/a"), std::string::npos) << c.text;
    for (const auto& e : c.entities)
        EXPECT_EQ(e.find("https://gh/"), std::string::npos) << e;
}

TEST(CaptionEntities, SecondCaptionLinksPatched) {
    auto c = Describe(SecondCaption(nullptr, Links()));
    EXPECT_EQ(c.text, "\u2022 Patched");
    EXPECT_EQ(c.entities, (std::vector<std::string>{"link 2 7 https://chan/42"}));
}

TEST(ChangelogMarkdown, BackslashKeepsUnderscoresAndBackquotesLiteral) {
    // What the README tells changelog writers: "\_" and "\`" stay as they are; bare ones are markup.
    CaptionInputs in{std::string("parse\\_config\\_file and \\`make\\` \\~ fixed"), "1", "2"};
    auto c = ConvertCaption(nullptr, ComposeFirstCaption(in, Links()));
    const std::string line = "parse_config_file and `make` ~ fixed";
    auto at = c.text.find(line);
    ASSERT_NE(at, std::string::npos) << c.text;
    // The bold of the whole changelog survives.
    bool bold = false;
    for (const auto& e : c.entities)
        if (auto* b = dynamic_cast<const TL::MessageEntityBold*>(e.get()))
            bold = bold || b->length == static_cast<int>(line.size());
    EXPECT_TRUE(bold) << c.text;

    // Unescaped, the underscores are markup and vanish from the text.
    CaptionInputs bare{std::string("parse_config_file"), "1", "2"};
    auto plain = ConvertCaption(nullptr, ComposeFirstCaption(bare, Links()));
    EXPECT_EQ(plain.text.find("parse_config_file"), std::string::npos) << plain.text;

    // A star always becomes a bullet, escaped or not; a look-alike such as U+2217 stays.
    CaptionInputs star{std::string("a \\* b \u2217 c"), "1", "2"};
    auto s = ConvertCaption(nullptr, ComposeFirstCaption(star, Links()));
    EXPECT_NE(s.text.find("a \u2022 b \u2217 c"), std::string::npos) << s.text;
}
