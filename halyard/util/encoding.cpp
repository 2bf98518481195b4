#include "halyard/util/encoding.h"

#include "halyard/util/errors.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace Halyard::Helpers {

bool IsHexText(std::string_view text) {
    for (char ch : text)
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            return false;
    return true;
}

std::vector<uint8_t> DecodeHex(std::string_view text) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw FormatError("The input is not a valid hex string as it contains a non-hex character.");
    };
    if (text.size() % 2 != 0)
        throw FormatError("The input is not a valid hex string as its length is not a multiple of 2.");
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    return bytes;
}

std::string_view TrimAsciiSpace(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

namespace {

enum class DecimalStatus { Ok, NotADecimal, OutOfRange };

struct Decimal {
    DecimalStatus status = DecimalStatus::NotADecimal;
    int64_t value = 0;
    std::string_view trimmed; // the text without its surrounding white space, for messages
};

// The lenient decimal every integer setting and link is read with: surrounding ASCII white space,
// one sign, then digits only. A text that is no decimal says so even when its digits are many.
Decimal ParseDecimal(std::string_view text, int64_t min, int64_t max) {
    text = TrimAsciiSpace(text);
    Decimal result;
    result.trimmed = text;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return result;
    const uint64_t limit = negative ? uint64_t(0) - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
    uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return result;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (overflow || magnitude > (limit - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    if (overflow) {
        result.status = DecimalStatus::OutOfRange;
        return result;
    }
    result.status = DecimalStatus::Ok;
    result.value = negative ? static_cast<int64_t>(uint64_t(0) - magnitude) : static_cast<int64_t>(magnitude);
    return result;
}

int64_t ParseOrThrow(std::string_view text, int64_t min, int64_t max, const char* typeName) {
    Decimal d = ParseDecimal(text, min, max);
    if (d.status == DecimalStatus::NotADecimal)
        throw FormatError("The input string '" + std::string(d.trimmed) + "' was not in a correct format.");
    if (d.status == DecimalStatus::OutOfRange)
        throw std::overflow_error(std::string("Value was either too large or too small for an ") + typeName +
                                  ".");
    return d.value;
}

} // namespace

int32_t ParseInt32(std::string_view text) {
    return static_cast<int32_t>(ParseOrThrow(text, INT32_MIN, INT32_MAX, "Int32"));
}

int64_t ParseInt64(std::string_view text) {
    return ParseOrThrow(text, INT64_MIN, INT64_MAX, "Int64");
}

std::optional<int64_t> ParseLenientInt64(std::string_view text) {
    Decimal d = ParseDecimal(text, INT64_MIN, INT64_MAX);
    if (d.status != DecimalStatus::Ok)
        return std::nullopt;
    return d.value;
}

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::string ToBase64(std::span<const uint8_t> data) {
    std::string text;
    text.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        text += Alphabet[v >> 18];
        text += Alphabet[(v >> 12) & 63];
        text += Alphabet[(v >> 6) & 63];
        text += Alphabet[v & 63];
    }
    if (size_t rest = data.size() - i) {
        uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
        text += Alphabet[v >> 18];
        text += Alphabet[(v >> 12) & 63];
        text += rest == 2 ? Alphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::vector<uint8_t> FromBase64(std::string_view text) {
    if (text.size() % 4 != 0)
        throw FormatError("The input is not a valid Base-64 string.");
    std::vector<uint8_t> data;
    data.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=')
            pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int d = k >= 4 - pad ? 0 : ValueOf(text[i + k]);
            if (d < 0)
                throw FormatError("The input is not a valid Base-64 string.");
            v = v << 6 | uint32_t(d);
        }
        data.push_back(uint8_t(v >> 16));
        if (pad < 2)
            data.push_back(uint8_t(v >> 8));
        if (pad < 1)
            data.push_back(uint8_t(v));
    }
    return data;
}

} // namespace Halyard::Helpers
