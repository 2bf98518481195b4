#include "halyard/session/base64.h"
#include "halyard/session/utc_time.h"

#include "halyard/util/errors.h"

#include <gtest/gtest.h>

using namespace Halyard;
using namespace std::chrono;

TEST(IsoTime, FormatsWithTrimmedFractionAndZ) {
    UtcTime epoch{};
    struct Case {
        UtcTime time;
        const char* text;
    } cases[] = {
        {epoch, "1970-01-01T00:00:00Z"},
        {epoch + seconds{1766206800}, "2025-12-20T05:00:00Z"},
        {epoch + seconds{1766206800} + milliseconds{500}, "2025-12-20T05:00:00.5Z"},
        {epoch + seconds{1} + Ticks{1234567}, "1970-01-01T00:00:01.1234567Z"},
        {epoch + Ticks{10}, "1970-01-01T00:00:00.000001Z"},
        {epoch - seconds{1}, "1969-12-31T23:59:59Z"},
        {UtcTime{Ticks{2534023007999999999}}, "9999-12-31T23:59:59.9999999Z"},
        {UtcTime{Ticks{-621355968000000000}}, "0001-01-01T00:00:00Z"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(FormatIsoTime(c.time), c.text);
        EXPECT_EQ(ParseIsoTime(c.text), c.time) << c.text;
    }
}

TEST(IsoTime, ParsesOffsetsAndZonelessTimes) {
    UtcTime utc = UtcTime{} + seconds{1766206800};
    EXPECT_EQ(ParseIsoTime("2025-12-20T05:00:00"), utc);
    EXPECT_EQ(ParseIsoTime("2025-12-20T07:00:00+02:00"), utc);
    EXPECT_EQ(ParseIsoTime("2025-12-20T04:30:00-00:30"), utc);
    EXPECT_EQ(ParseIsoTime("2025-12-20T05:00:00.000000000Z"), utc);
}

TEST(IsoTime, RefusesOtherTexts) {
    for (const char* text :
         {"", "2025-12-20", "2025-12-20 05:00:00Z", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
          "2025-12-20T05:00:00.Z", "2025-12-20T05:00:00ZZ", "2025-12-20T24:00:00Z", "x025-12-20T05:00:00Z"})
        EXPECT_THROW(ParseIsoTime(text), FormatError) << text;
}

TEST(Base64, MatchesTheStandardAlphabetWithPadding) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff\xfe", "+//+"}};
    for (auto& c : cases) {
        std::vector<uint8_t> bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(Helpers::ToBase64(bytes), c.encoded);
        EXPECT_EQ(Helpers::FromBase64(c.encoded), bytes) << c.encoded;
    }
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "-_8="})
        EXPECT_THROW(Helpers::FromBase64(bad), FormatError) << bad;
}
