#pragma once
// The data centre's own reading and writing of TL values. It is kept separate from the client's
// object model on purpose: the server checks what the client writes against an independent reading
// of the wire form.

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace HalyardTestDC {

// A request or packet that does not parse; the caller decides how the peer is told.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> data) : data_(data) {}

    int32_t Int() { return static_cast<int32_t>(UInt()); }
    uint32_t UInt();
    int64_t Long();
    double Double();
    bool Bool();
    // A TL byte string, as a view into the input.
    std::span<const uint8_t> Bytes();
    std::string String();
    std::span<const uint8_t> Raw(size_t count);
    // Reads `Vector` 0x1cb5c415 and returns the element count.
    int32_t VectorHeader();

    void Skip(size_t count) { Raw(count); }
    size_t Position() const { return pos_; }
    void Seek(size_t position);
    size_t Remaining() const { return data_.size() - pos_; }
    std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }
    std::span<const uint8_t> Slice(size_t from, size_t to) const { return data_.subspan(from, to - from); }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

class WireWriter {
public:
    WireWriter() { buf_.reserve(256); }

    WireWriter& Int(int32_t v) { return UInt(static_cast<uint32_t>(v)); }
    WireWriter& UInt(uint32_t v);
    WireWriter& Long(int64_t v);
    WireWriter& Double(double v);
    WireWriter& Bool(bool v);
    WireWriter& Bytes(std::span<const uint8_t> v);
    WireWriter& String(const std::string& v);
    WireWriter& Raw(std::span<const uint8_t> v);
    WireWriter& VectorHeader(int32_t count);
    // Writes a 4-byte placeholder and returns its offset.
    size_t Placeholder() {
        UInt(0);
        return buf_.size() - 4;
    }
    void PatchInt(size_t offset, int32_t v);

    size_t Size() const { return buf_.size(); }
    const std::vector<uint8_t>& Data() const { return buf_; }
    std::vector<uint8_t> Take() { return std::move(buf_); }

private:
    std::vector<uint8_t> buf_;
};

constexpr uint32_t VectorCtor = 0x1cb5c415;
constexpr uint32_t BoolTrueCtor = 0x997275b5;
constexpr uint32_t BoolFalseCtor = 0xbc799737;

} // namespace HalyardTestDC
