#pragma once
// UTF-8 helpers for the text layer. The library's strings are UTF-8, while message entities count
// UTF-16 code units, so conversions need both views of the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Halyard::Text {

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t c);

bool IsValidUtf8(std::string_view text);

// A copy of the text in which every ill-formed UTF-8 sequence (its maximal subpart) is replaced by
// U+FFFD, so that everything downstream may assume well-formed input.
std::string SanitizeUtf8(std::string_view text);

// Byte length of the sequence that a valid UTF-8 lead byte starts.
inline size_t SequenceLength(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The code point at text[i] of valid UTF-8.
char32_t DecodeAt(std::string_view text, size_t i);

// UTF-16 code units contributed by one byte of valid UTF-8: a lead byte counts one, a four-byte lead
// two, a continuation byte nothing.
inline int Utf16UnitsOfByte(unsigned char b) {
    return (b & 0xC0) == 0x80 ? 0 : b >= 0xF0 ? 2 : 1;
}

// Number of UTF-16 code units of valid UTF-8 text.
int64_t Utf16Length(std::string_view text);

void AppendUtf8(std::string& out, char32_t c);

std::u16string ToUtf16(std::string_view validUtf8);

// Unpaired surrogates become U+FFFD.
std::string FromUtf16(std::u16string_view text);

} // namespace Halyard::Text
