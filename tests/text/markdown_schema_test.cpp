#include "halyard/text/markdown.h"

#include "halyard/tl/schema/all.h"

#include <gtest/gtest.h>

using namespace Halyard;

namespace {

TEST(MarkdownToEntities, NoEntitiesGivesNone) {
    std::string text = "plain **text** \n";
    EXPECT_FALSE(Markdown::MarkdownToEntities(nullptr, text, false, nullptr).has_value());
    EXPECT_EQ(text, "plain text");
}

TEST(MarkdownToEntities, EveryKindBecomesItsSchemaClass) {
    std::string text = "*b*_i_-__u__~s~||p||`c`\n```go\nx\n```[l](https://u)[e](emoji?id=77)\n>q||\nz";
    auto entities = Markdown::MarkdownToEntities(nullptr, text, true, nullptr);
    ASSERT_TRUE(entities.has_value());
    EXPECT_EQ(text, "bi-uspc\nx\nle\nq\nz");
    std::vector<std::string> names;
    for (const auto& e : *entities)
        names.push_back(e->TypeName());
    EXPECT_EQ(names,
              (std::vector<std::string>{"MessageEntityBold", "MessageEntityItalic", "MessageEntityUnderline",
                                        "MessageEntityStrike", "MessageEntitySpoiler", "MessageEntityCode",
                                        "MessageEntityPre", "MessageEntityTextUrl",
                                        "MessageEntityCustomEmoji", "MessageEntityBlockquote"}));
    auto pre = std::dynamic_pointer_cast<TL::MessageEntityPre>((*entities)[6]);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->language, "go");
    EXPECT_EQ(pre->offset, 8);
    EXPECT_EQ(pre->length, 2);
    auto link = std::dynamic_pointer_cast<TL::MessageEntityTextUrl>((*entities)[7]);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->url, "https://u");
    EXPECT_EQ(link->offset, 10);
    EXPECT_EQ(link->length, 1);
    auto emoji = std::dynamic_pointer_cast<TL::MessageEntityCustomEmoji>((*entities)[8]);
    ASSERT_TRUE(emoji);
    EXPECT_EQ(emoji->document_id, 77);
    EXPECT_EQ(emoji->offset, 11);
    auto quote = std::dynamic_pointer_cast<TL::MessageEntityBlockquote>((*entities)[9]);
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->flags, 1u);
    EXPECT_EQ(quote->offset, 13);
    EXPECT_EQ(quote->length, 1);
}

TEST(MarkdownToEntities, MentionNameTakesTheUsersAccessHash) {
    TL::Dictionary<TL::User> users;
    auto user = std::make_shared<TL::User>();
    user->id = 42;
    user->access_hash = -1234567890123;
    users.Set(42, user);

    std::string text = "hi [x](tg://user?id=42)";
    auto entities = Markdown::MarkdownToEntities(nullptr, text, false, &users);
    ASSERT_TRUE(entities.has_value());
    ASSERT_EQ(entities->size(), 1u);
    auto mention = std::dynamic_pointer_cast<TL::InputMessageEntityMentionName>(entities->front());
    ASSERT_TRUE(mention);
    EXPECT_EQ(mention->offset, 3);
    EXPECT_EQ(mention->length, 1);
    auto input = std::dynamic_pointer_cast<TL::InputUser>(mention->user_id);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->user_id, 42);
    EXPECT_EQ(input->access_hash, -1234567890123);

    std::string again = "hi [x](tg://user?id=42)";
    auto withoutTable = Markdown::MarkdownToEntities(nullptr, again, false, nullptr);
    ASSERT_TRUE(withoutTable.has_value());
    auto link = std::dynamic_pointer_cast<TL::MessageEntityTextUrl>(withoutTable->front());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->url, "tg://user?id=42");
}

TEST(HtmlTextFixUps, FitsEntitiesOfAnyClass) {
    std::string text = "abc\u00a0 \n";
    auto url = std::make_shared<TL::MessageEntityUrl>();
    url->offset = 1;
    url->length = 10; // into the trimmed spaces
    auto gone = std::make_shared<TL::MessageEntityHashtag>();
    gone->offset = 3;
    gone->length = 2; // only spaces: empty after trimming
    auto beyond = std::make_shared<TL::MessageEntityBold>();
    beyond->offset = 5;
    beyond->length = 1; // would be left negative
    auto inside = std::make_shared<TL::MessageEntityItalic>();
    inside->offset = 0;
    inside->length = 1;
    MessageEntities entities{url, gone, beyond, inside};
    HtmlText::FixUps(text, entities);
    EXPECT_EQ(text, "abc");
    ASSERT_EQ(entities.size(), 2u);
    EXPECT_EQ(entities[0], url);
    EXPECT_EQ(url->length, 2);
    EXPECT_EQ(entities[1], inside);
    EXPECT_EQ(inside->length, 1);
}

} // namespace
