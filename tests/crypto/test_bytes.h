#pragma once
// Hexadecimal helpers for known-answer tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace HalyardTest {

inline std::vector<uint8_t> Hex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : hex) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0)
            continue;
        if (high < 0)
            high = v;
        else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return bytes;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

inline std::vector<uint8_t> Sequence(size_t length, uint8_t start = 0) {
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; ++i)
        v[i] = static_cast<uint8_t>(start + i);
    return v;
}

} // namespace HalyardTest
