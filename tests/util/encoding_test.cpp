// The lenient decimals every integer setting, bot token and link identifier is read with.
#include "halyard/util/encoding.h"
#include "halyard/util/errors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

using namespace Halyard;
using namespace Halyard::Helpers;

namespace {

enum class Outcome { Value, NotADecimal, OutOfRange };

struct Expect {
    Outcome outcome;
    int64_t value = 0;
};
constexpr Expect V(int64_t v) {
    return {Outcome::Value, v};
}
constexpr Expect Bad{Outcome::NotADecimal};
constexpr Expect Big{Outcome::OutOfRange};

struct DecimalCase {
    const char* text;
    Expect int64;
    Expect int32;
};

void PrintTo(const DecimalCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

const DecimalCase kCases[] = {
    {"0", V(0), V(0)},
    {"42", V(42), V(42)},
    {"007", V(7), V(7)},
    {"+7", V(7), V(7)},
    {"-7", V(-7), V(-7)},
    {" \t+42\n", V(42), V(42)},
    {"\v\f\r 12345 \r", V(12345), V(12345)},
    {"2147483647", V(INT32_MAX), V(INT32_MAX)},
    {"-2147483648", V(INT32_MIN), V(INT32_MIN)},
    {"2147483648", V(2147483648LL), Big},
    {"-2147483649", V(-2147483649LL), Big},
    {"9223372036854775807", V(INT64_MAX), Big},
    {"-9223372036854775808", V(INT64_MIN), Big},
    {"+0009223372036854775807", V(INT64_MAX), Big},
    {"9223372036854775808", Big, Big},
    {"-9223372036854775809", Big, Big},
    {"99999999999999999999999", Big, Big},
    // A text that is no decimal is refused as such, however many digits come first.
    {"99999999999999999999999x", Bad, Bad},
    {"", Bad, Bad},
    {" ", Bad, Bad},
    {"+", Bad, Bad},
    {"-", Bad, Bad},
    {"--1", Bad, Bad},
    {"+-5", Bad, Bad},
    {"-+5", Bad, Bad},
    {"- 5", Bad, Bad},
    {"4 2", Bad, Bad},
    {"12a", Bad, Bad},
    {"0x10", Bad, Bad},
    {"1.0", Bad, Bad},
    {"1e3", Bad, Bad},
    {"\xd9\xa3", Bad, Bad}, // ARABIC-INDIC DIGIT THREE
    {"\xc2\xa0"
     "1",
     Bad, Bad}, // a no-break space is no ASCII white space
};

class LenientDecimal : public testing::TestWithParam<DecimalCase> {};

TEST_P(LenientDecimal, SameTextsForEveryWidth) {
    const auto& c = GetParam();
    const std::string text = c.text;

    switch (c.int64.outcome) {
    case Outcome::Value:
        EXPECT_EQ(ParseInt64(text), c.int64.value);
        EXPECT_EQ(ParseLenientInt64(text), c.int64.value);
        break;
    case Outcome::NotADecimal:
        EXPECT_THROW(ParseInt64(text), FormatError);
        EXPECT_EQ(ParseLenientInt64(text), std::nullopt);
        break;
    case Outcome::OutOfRange:
        EXPECT_THROW(ParseInt64(text), std::overflow_error);
        EXPECT_EQ(ParseLenientInt64(text), std::nullopt);
        break;
    }

    switch (c.int32.outcome) {
    case Outcome::Value:
        EXPECT_EQ(ParseInt32(text), c.int32.value);
        break;
    case Outcome::NotADecimal:
        EXPECT_THROW(ParseInt32(text), FormatError);
        break;
    case Outcome::OutOfRange:
        EXPECT_THROW(ParseInt32(text), std::overflow_error);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LenientDecimal, testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(LenientDecimal, MessagesNameTheTextAndTheWidth) {
    auto message = [](auto parse, const char* text) {
        try {
            parse(text);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    auto p64 = [](const char* t) { return ParseInt64(t); };
    auto p32 = [](const char* t) { return ParseInt32(t); };
    EXPECT_EQ(message(p64, "  12a "), "The input string '12a' was not in a correct format.");
    EXPECT_EQ(message(p32, " +x"), "The input string '+x' was not in a correct format.");
    EXPECT_EQ(message(p64, "9223372036854775808"), "Value was either too large or too small for an Int64.");
    EXPECT_EQ(message(p32, "2147483648"), "Value was either too large or too small for an Int32.");
}

} // namespace
