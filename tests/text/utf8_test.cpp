#include "halyard/text/utf8.h"

#include <gtest/gtest.h>

using namespace Halyard::Text;

TEST(Utf8, SanitizeReplacesEachMaximalIllFormedSubpart) {
    struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xff", "\xef\xbf\xbd"},
        {"a\xe2\x82", "a\xef\xbf\xbd"}, // truncated three-byte sequence: one replacement
        {"\xe2\x82z", "\xef\xbf\xbdz"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                 // overlong lead, then a stray continuation
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // encoded surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // beyond U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
        EXPECT_EQ(SanitizeUtf8(c.in), c.out);
        EXPECT_TRUE(IsValidUtf8(SanitizeUtf8(c.in)));
    }
}

TEST(Utf8, Utf16LengthCountsAstralCharactersTwice) {
    EXPECT_EQ(Utf16Length(""), 0);
    EXPECT_EQ(Utf16Length("a\u00e9\u2022"), 3);
    EXPECT_EQ(Utf16Length("\U0001F600x"), 3);
    EXPECT_EQ(ToUtf16("\U0001F600x"), u"\U0001F600x");
    EXPECT_EQ(FromUtf16(u"\U0001F600x"), "\U0001F600x");
    EXPECT_EQ(FromUtf16(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

TEST(Utf8, WhiteSpaceProperty) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(IsWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
    for (char32_t c : {0x08, 0x1C, 0x200B, 0x180E, 0xFEFF, 0x2060, 0x61, 0x1F600})
        EXPECT_FALSE(IsWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
}
