#include "testdc/wire.h"

#include <fmt/format.h>

namespace HalyardTestDC {

std::span<const uint8_t> WireReader::Raw(size_t count) {
    if (count > Remaining())
        throw WireError(
            fmt::format("truncated input: {} bytes wanted at offset {}, {} left", count, pos_, Remaining()));
    auto out = data_.subspan(pos_, count);
    pos_ += count;
    return out;
}

uint32_t WireReader::UInt() {
    auto b = Raw(4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int64_t WireReader::Long() {
    uint64_t lo = UInt();
    uint64_t hi = UInt();
    return static_cast<int64_t>(lo | hi << 32);
}

double WireReader::Double() {
    int64_t bits = Long();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

bool WireReader::Bool() {
    uint32_t c = UInt();
    if (c == BoolTrueCtor)
        return true;
    if (c == BoolFalseCtor)
        return false;
    throw WireError(fmt::format("expected Bool, got 0x{:08x}", c));
}

std::span<const uint8_t> WireReader::Bytes() {
    size_t len = Raw(1)[0];
    size_t head = 1;
    if (len == 254) {
        auto b = Raw(3);
        len = size_t(b[0]) | size_t(b[1]) << 8 | size_t(b[2]) << 16;
        head = 4;
    } else if (len == 255) {
        throw WireError("byte string with marker 255");
    }
    auto out = Raw(len);
    Raw((4 - (head + len) % 4) % 4);
    return out;
}

std::string WireReader::String() {
    auto b = Bytes();
    return std::string(b.begin(), b.end());
}

int32_t WireReader::VectorHeader() {
    uint32_t c = UInt();
    if (c != VectorCtor)
        throw WireError(fmt::format("expected Vector, got 0x{:08x}", c));
    int32_t n = Int();
    if (n < 0 || static_cast<size_t>(n) > Remaining() / 4)
        throw WireError(fmt::format("vector count {} out of range", n));
    return n;
}

void WireReader::Seek(size_t position) {
    if (position > data_.size())
        throw WireError("seek past the end");
    pos_ = position;
}

WireWriter& WireWriter::UInt(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    buf_.insert(buf_.end(), b, b + 4);
    return *this;
}

WireWriter& WireWriter::Long(int64_t v) {
    auto u = static_cast<uint64_t>(v);
    UInt(static_cast<uint32_t>(u));
    return UInt(static_cast<uint32_t>(u >> 32));
}

WireWriter& WireWriter::Double(double v) {
    int64_t bits;
    std::memcpy(&bits, &v, sizeof v);
    return Long(bits);
}

WireWriter& WireWriter::Bool(bool v) {
    return UInt(v ? BoolTrueCtor : BoolFalseCtor);
}

WireWriter& WireWriter::Bytes(std::span<const uint8_t> v) {
    size_t head;
    if (v.size() < 254) {
        buf_.push_back(static_cast<uint8_t>(v.size()));
        head = 1;
    } else {
        if (v.size() >= (1u << 24))
            throw std::length_error("byte string too long");
        buf_.push_back(254);
        buf_.push_back(static_cast<uint8_t>(v.size()));
        buf_.push_back(static_cast<uint8_t>(v.size() >> 8));
        buf_.push_back(static_cast<uint8_t>(v.size() >> 16));
        head = 4;
    }
    buf_.insert(buf_.end(), v.begin(), v.end());
    buf_.resize(buf_.size() + (4 - (head + v.size()) % 4) % 4, 0);
    return *this;
}

WireWriter& WireWriter::String(const std::string& v) {
    return Bytes(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

WireWriter& WireWriter::Raw(std::span<const uint8_t> v) {
    buf_.insert(buf_.end(), v.begin(), v.end());
    return *this;
}

WireWriter& WireWriter::VectorHeader(int32_t count) {
    return UInt(VectorCtor).Int(count);
}

void WireWriter::PatchInt(size_t offset, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        buf_.at(offset + i) = static_cast<uint8_t>(u >> (8 * i));
}

} // namespace HalyardTestDC
