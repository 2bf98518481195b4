#include "app/caption_entities.h"
#include "app/post_preview.h"
#include "halyard/tl/schema/types.h"

#include <gtest/gtest.h>

using namespace Brightwave;

namespace {

ConvertedCaption Converted(std::string markdown) {
    return ConvertCaption(nullptr, std::move(markdown));
}

} // namespace

TEST(MarkEntities, NestedEntitiesComeOutNested) {
    auto c = Converted("*bold with [a link](https://x.test/a) inside* and `code`");
    EXPECT_EQ(MarkEntitiesAsText(c.text, c.entities),
              "{bold}bold with {link https://x.test/a}a link{/link} inside{/bold} and {code}code{/code}");
    EXPECT_EQ(MarkEntitiesAsHtml(c.text, c.entities),
              "<b>bold with <a href=\"https://x.test/a\">a link</a> inside</b> and <code>code</code>");
}

TEST(MarkEntities, OffsetsAreUtf16Units) {
    // Two characters outside the BMP before the entity: four units, eight bytes.
    auto c = Converted("\U0001F3B5\U0001F3B5 *b* \u2014 [l](https://x.test/)");
    EXPECT_EQ(MarkEntitiesAsText(c.text, c.entities),
              "\U0001F3B5\U0001F3B5 {bold}b{/bold} \u2014 {link https://x.test/}l{/link}");
}

TEST(MarkEntities, HtmlIsEscapedAndOnlyWebLinksAreLinked) {
    auto link = std::make_shared<TL::MessageEntityTextUrl>();
    link->offset = 0;
    link->length = 5;
    link->url = "javascript:alert(1)";
    auto quoted = std::make_shared<TL::MessageEntityTextUrl>();
    quoted->offset = 6;
    quoted->length = 8;
    quoted->url = "https://x.test/?a=\"b\"&c";
    Halyard::MessageEntities entities = {link, quoted};
    std::string text = "click <script>\nx";
    EXPECT_EQ(MarkEntitiesAsHtml(text, entities),
              "<span class=\"link\" title=\"javascript:alert(1)\">click</span> "
              "<a href=\"https://x.test/?a=&quot;b&quot;&amp;c\">&lt;script&gt;</a><br>\nx");
}

TEST(MarkEntities, EntitiesPastTheEndAreCutToTheText) {
    auto bold = std::make_shared<TL::MessageEntityBold>();
    bold->offset = 2;
    bold->length = 100;
    EXPECT_EQ(MarkEntitiesAsText("abcd", {bold}), "ab{bold}cd{/bold}");
}

TEST(PreviewPage, ShowsTheThumbnailOrSaysWhyNot) {
    auto c = Converted("*hi*");
    std::vector<PreviewItem> items = {{"Brightwave-1.ipa", 10, c.text, c.entities},
                                      {"Brightwave-1-patched.ipa", 11, "x", {}}};
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
    std::string page = PreviewPage(items, jpeg);
    EXPECT_NE(page.find("src=\"data:image/jpeg;base64,/9j/4AAQ\""), std::string::npos) << page;
    EXPECT_NE(page.find("Brightwave-1-patched.ipa"), std::string::npos);
    EXPECT_NE(page.find("<b>hi</b>"), std::string::npos);

    std::string html = "<html>404</html>";
    std::string noPicture = PreviewPage(items, std::vector<uint8_t>(html.begin(), html.end()));
    EXPECT_EQ(noPicture.find("<img"), std::string::npos);
    EXPECT_NE(noPicture.find("the icon (16 bytes) is not a JPEG or PNG picture"), std::string::npos);
}
