#include "halyard/text/markdown_converter.h"

#include "halyard/text/utf8.h"
#include "tests/text/entity_format.h"
#include "tests/text/reference_markdown.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace Halyard::Text;
using HalyardTest::Describe;

namespace {

UserLookup TableWith(std::map<int64_t, int64_t> hashes) {
    return [hashes = std::move(hashes)](int64_t id) -> std::optional<MentionUser> {
        auto it = hashes.find(id);
        if (it == hashes.end())
            return std::nullopt;
        return MentionUser{it->first, it->second};
    };
}

struct Case {
    const char* name;
    std::string markdown;
    std::string text;
    std::vector<std::string> entities;
    bool premium = false;
    bool withUsers = false;
};

std::vector<Case> Cases() {
    return {
        {"example",
         "Hi *bold* and [site](addr)\n",
         "Hi bold and site",
         {"Bold 3 4", "TextUrl 12 4 url=addr"}},
        {"empty bold", "**", "", {}},
        {"empty bold amid text", "a**b", "ab", {}},
        {"crossing markers never cross", "*a _b* c_", "a b c", {}},
        {"closing marker closes only the newest", "*a _b_ c*", "a b c", {"Bold 0 5", "Italic 2 1"}},
        {"italic", "_i_", "i", {"Italic 0 1"}},
        {"underline", "__u__", "u", {"Underline 0 1"}},
        {"strike", "~s~", "s", {"Strike 0 1"}},
        {"spoiler", "||s||", "s", {"Spoiler 0 1"}},
        {"single bar is literal", "a|b", "a|b", {}},
        {"inline code", "`x`", "x", {"Code 0 1"}},
        {"markers inside code are text", "`*_~|[]!>`", "*_~|[]!>", {"Code 0 8"}},
        {"backslash escapes inside code", "`a\\`b`", "a`b", {"Code 0 3"}},
        {"carriage return removed inside code", "`a\r\nb`", "a\nb", {"Code 0 3"}},
        {"carriage return removed", "a\r\nb\r", "a\nb", {}},
        {"backslash escapes a marker", "\\*a\\*", "*a*", {}},
        {"backslash escapes a backslash", "a\\\\*b*", "a\\b", {"Bold 2 1"}},
        {"trailing backslash", "a\\", "a", {}},
        {"pre with language", "```python\nprint(1)\n```", "print(1)", {"Pre 0 8 lang=python"}},
        {"pre without language", "```\ncode\n```\nafter", "code\n\nafter", {"Pre 0 5 lang="}},
        {"pre language then CR LF", "```py\r\nx```", "\nx", {"Pre 0 2 lang=py"}},
        {"pre markers are text", "```\n*a* [b](c)```", "*a* [b](c)", {"Pre 0 10 lang="}},
        {"three backquotes at the very end", "a```", "a", {}},
        {"bang before link", "![x](u)", "x", {"TextUrl 0 1 url=u"}},
        {"bang elsewhere", "a!b!", "a!b!", {}},
        {"link escaped paren", "[a](b\\)c)", "a", {"TextUrl 0 1 url=b)c"}},
        {"link without closing paren", "[a](bc", "a", {"TextUrl 0 1 url=bc"}},
        {"bracket paren at end is literal", "[a](", "a](", {}},
        {"bracket without paren is literal", "[a]b", "a]b", {}},
        {"empty link text", "[](u)x", "x", {}},
        {"link inside bold", "*[a](u)*", "a", {"Bold 0 1", "TextUrl 0 1 url=u"}},
        {"bold inside link", "[*a*](u)", "a", {"TextUrl 0 1 url=u", "Bold 0 1"}},
        {"link closing over open bold is literal", "[a*b](u)*", "ab](u)", {"Bold 1 5"}},
        {"mention without table", "[x](tg://user?id=42)", "x", {"TextUrl 0 1 url=tg://user?id=42"}},
        {"mention with table", "[x](tg://user?id=42)", "x", {"MentionName 0 1 user=42/99"}, false, true},
        {"mention lenient id", "[x](tg://user?id= +42 )", "x", {"MentionName 0 1 user=42/99"}, false, true},
        {"mention unknown user", "[x](tg://user?id=7)", "x", {"TextUrl 0 1 url=tg://user?id=7"}, false, true},
        {"mention bad id", "[x](tg://user?id=4x)", "x", {"TextUrl 0 1 url=tg://user?id=4x"}, false, true},
        {"custom emoji premium", "[x](emoji?id=5)", "x", {"CustomEmoji 0 1 doc=5"}, true},
        {"custom emoji tg scheme", "[x](tg://emoji?id=-5)", "x", {"CustomEmoji 0 1 doc=-5"}, true},
        {"custom emoji not premium", "a[x](emoji?id=5)*b*", "axb", {"Bold 2 1"}},
        {"custom emoji bad id", "[x](emoji?id=z)", "x", {"TextUrl 0 1 url=emoji?id=z"}, true},
        {"quote over two lines", ">a\n>b\nc", "a\nb\nc", {"Blockquote 0 3"}},
        {"collapsed quote", ">a||\nc", "a\nc", {"Blockquote 0 1 collapsed"}},
        {"quote at end of text", ">q", "q", {"Blockquote 0 1"}},
        {"quote with final line feed", ">q\n", "q", {"Blockquote 0 1"}},
        {"quote after CR LF", "a\r\n>b", "a\nb", {"Blockquote 2 1"}},
        {"gt inside a line", "x>y", "x>y", {}},
        {"gt inside code", "`>a`", ">a", {"Code 0 2"}},
        {"quote closed by a line feed in code", ">`a\nb`", "a\nb", {"Blockquote 0 1", "Code 0 3"}},
        {"trailing white space trimmed", "*a *", "a", {"Bold 0 1"}},
        {"entity starting at trimmed end", "a* *", "a", {}},
        {"unicode white space trimmed", "*a*\u00a0\u2003\u3000\n", "a", {"Bold 0 1"}},
        {"astral character moves offsets by two", "\U0001F600*b*", "\U0001F600b", {"Bold 2 1"}},
        {"astral character inside an entity", "*\U0001F600*", "\U0001F600", {"Bold 0 2"}},
        {"pre language with astral characters", "```\U0001F600 x```", " x", {"Pre 0 2 lang=\U0001F600"}},
        // Left open or entirely in trimmed white space: dropped rather than sent with a length the
        // server refuses.
        {"open bold dropped", "*abc", "abc", {}},
        {"open link dropped", "x [abc", "x abc", {}},
        {"open entities dropped, closed kept", "*a* _b", "a b", {"Bold 0 1"}},
        {"formatting only on trailing spaces", "a  * *", "a", {}},
    };
}

class MarkdownCases : public testing::TestWithParam<Case> {};

TEST_P(MarkdownCases, Converts) {
    const Case& c = GetParam();
    std::string text = c.markdown;
    auto entities = ConvertMarkdown(text, c.premium, c.withUsers ? TableWith({{42, 99}}) : UserLookup{});
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(Describe(entities), c.entities);

    // The literal in-place rules must agree on every table case too.
    std::string refText = c.markdown;
    auto refEntities =
        HalyardTest::ReferenceConvert(refText, c.premium, c.withUsers ? TableWith({{42, 99}}) : UserLookup{});
    EXPECT_EQ(refText, c.text);
    EXPECT_EQ(Describe(refEntities), c.entities);
}

INSTANTIATE_TEST_SUITE_P(Table, MarkdownCases, testing::ValuesIn(Cases()), [](const auto& info) {
    std::string name;
    for (char ch : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

TEST(Markdown, IllFormedUtf8IsReadAsReplacementCharacter) {
    std::string text = "*\xff*a\xe2\x82";
    auto entities = ConvertMarkdown(text, false);
    EXPECT_EQ(text, "\xef\xbf\xbd"
                    "a\xef\xbf\xbd");
    EXPECT_EQ(Describe(entities), std::vector<std::string>{"Bold 0 1"});
}

char32_t LastCodePoint(const std::string& text) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return DecodeAt(text, start);
}

// Random Markdown built from the markers, their common neighbours, multi-unit characters and link
// addresses that trigger the special link forms.
std::string RandomMarkdown(std::mt19937_64& rng, size_t pieces) {
    static const std::vector<std::string> alphabet = {
        "*",
        "_",
        "__",
        "~",
        "|",
        "||",
        "`",
        "```",
        "[",
        "]",
        "](",
        ")",
        "(",
        "!",
        ">",
        "\\",
        "\n",
        "\r",
        " ",
        "\u00a0",
        "a",
        "b",
        "xy",
        "é",
        "\U0001F600",
        "\xff",
        "\t",
        "```py\n",
        "](u)",
        "](tg://user?id=42)",
        "](emoji?id=5)",
        "](tg://user?id=x)",
        "\u2028",
        "\n>",
        ">",
        "||\n",
    };
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s;
    for (size_t k = 0; k < pieces; ++k)
        s += alphabet[pick(rng)];
    return s;
}

TEST(MarkdownProperty, EveryEntityLiesWithinTheText) {
    std::mt19937_64 rng(20261220);
    std::uniform_int_distribution<size_t> size(0, 60);
    for (int round = 0; round < 20000; ++round) {
        std::string source = RandomMarkdown(rng, size(rng));
        std::string text = source;
        const bool premium = round % 2 == 0;
        auto entities = ConvertMarkdown(text, premium, round % 3 == 0 ? TableWith({{42, 1}}) : UserLookup{});
        ASSERT_TRUE(IsValidUtf8(text)) << source;
        const int64_t length = Utf16Length(text);
        ASSERT_TRUE(text.empty() || !IsWhiteSpace(LastCodePoint(text))) << source;
        for (const auto& e : entities) {
            ASSERT_GE(e.offset, 0) << source;
            ASSERT_GT(e.length, 0) << source;
            ASSERT_LE(int64_t{e.offset} + e.length, length) << source;
        }
    }
}

TEST(MarkdownProperty, ArbitraryBytesNeverCrash) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> size(0, 80);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const size_t n = size(rng);
        for (size_t k = 0; k < n; ++k)
            text.push_back(static_cast<char>(byte(rng)));
        const std::string source = text;
        auto entities = ConvertMarkdown(text, true);
        ASSERT_TRUE(IsValidUtf8(text));
        const int64_t length = Utf16Length(text);
        for (const auto& e : entities) {
            ASSERT_GE(e.offset, 0);
            ASSERT_GT(e.length, 0);
            ASSERT_LE(int64_t{e.offset} + e.length, length);
        }
    }
}

TEST(MarkdownProperty, SinglePassMatchesLiteralRules) {
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<size_t> size(0, 40);
    for (int round = 0; round < 20000; ++round) {
        const std::string source = RandomMarkdown(rng, size(rng));
        const bool premium = round % 2 == 1;
        const UserLookup users = round % 4 == 0 ? TableWith({{42, 3}}) : UserLookup{};
        std::string fast = source, slow = source;
        auto fastEntities = ConvertMarkdown(fast, premium, users);
        auto slowEntities = HalyardTest::ReferenceConvert(slow, premium, users);
        ASSERT_EQ(fast, slow) << source;
        ASSERT_EQ(fastEntities, slowEntities) << source;
    }
}

TEST(FixUps, TrimsAndFitsEntities) {
    std::string text = "ab \n\u00a0";
    std::vector<Entity> entities(4);
    entities[0].offset = 0, entities[0].length = 5; // reaches into the spaces: shortened
    entities[1].offset = 2, entities[1].length = 2; // only spaces, starts at the new end: deleted
    entities[2].offset = 1, entities[2].length = 1; // untouched
    entities[3].offset = 4, entities[3].length = 1; // beyond the new end: dropped, not negative
    FixUps(text, entities);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(Describe(entities), (std::vector<std::string>{"Bold 0 2", "Bold 1 1"}));
}

TEST(LenientInt64, Table) {
    struct {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"42", 42},
        {" \t+42\n", 42},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"4 2", std::nullopt},
        {"--1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseLenientInt64(c.text), c.value) << c.text;
}

} // namespace
