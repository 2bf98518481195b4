#include "halyard/tl/serialization.h"

#include "halyard/tl/layer.h"
#include "halyard/tl/peer_info.h"
#include "halyard/util/errors.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace TL::Serialization {

namespace {

[[noreturn]] void Fail(const std::string& message) {
    throw Halyard::HalyardException(message);
}

std::string Hex(uint32_t v) {
    return fmt::format("{:x}", v);
}

// Appends text to out with every invalid UTF-8 sequence (each maximal invalid subpart) replaced
// by U+FFFD.
void AppendSanitizedUtf8(std::string& out, std::span<const uint8_t> s) {
    static const char replacement[] = "\xEF\xBF\xBD";
    std::size_t i = 0, n = s.size();
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        std::size_t j = 1;
        if (len && i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
            j = 2;
            while (j < len && i + j < n && (s[i + j] & 0xC0) == 0x80)
                ++j;
        }
        if (len && j == len)
            out.append(reinterpret_cast<const char*>(s.data() + i), len);
        else
            out.append(replacement, 3);
        i += j;
    }
}

bool IsAscii(std::span<const uint8_t> s) {
    for (auto c : s)
        if (c >= 0x80)
            return false;
    return true;
}

} // namespace

void WriteTLBytes(Writer& writer, std::span<const uint8_t> bytes) {
    std::size_t length = bytes.size();
    if (length >= (1u << 24))
        throw std::length_error("byte string of 2^24 bytes or more");
    std::size_t count;
    if (length < 254) {
        writer.WriteByte(static_cast<uint8_t>(length));
        count = length;
    } else {
        writer.WriteUInt32(static_cast<uint32_t>(length << 8) | 0xFE);
        count = length + 3;
    }
    writer.WriteRaw(bytes);
    writer.WriteZeros((4 - (count + 1) % 4) % 4);
}

std::span<const uint8_t> ReadTLBytesView(Reader& reader) {
    std::size_t length = reader.ReadByte();
    std::size_t count = length;
    if (length >= 254) {
        length = reader.ReadUInt16();
        length |= static_cast<std::size_t>(reader.ReadByte()) << 16;
        count = length + 3;
    }
    auto data = reader.ReadSpan(length);
    reader.Skip((4 - (count + 1) % 4) % 4);
    return data;
}

Bytes ReadTLBytes(Reader& reader) {
    auto view = ReadTLBytesView(reader);
    if (reader.Owner() && view.size() >= BorrowMinimum && view.size() >= reader.OwnerSize() / 8)
        return Bytes::Borrow(reader.Owner(), view);
    std::vector<uint8_t> bytes;
    bytes.reserve(view.size());
    AppendBytes(bytes, view);
    return bytes;
}

void WriteTLString(Writer& writer, std::string_view text) {
    WriteTLBytes(writer, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string ReadTLString(Reader& reader) {
    auto view = ReadTLBytesView(reader);
    if (IsAscii(view))
        return std::string(reinterpret_cast<const char*>(view.data()), view.size());
    std::string out;
    out.reserve(view.size());
    AppendSanitizedUtf8(out, view);
    return out;
}

void WriteTLStamp(Writer& writer, DateTime time) {
    if (time == MaxDateTime) {
        writer.WriteInt32(0x7FFFFFFF);
        return;
    }
    writer.WriteInt32(
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ToUnixSeconds(time)))));
}

DateTime ReadTLStamp(Reader& reader) {
    int32_t s = reader.ReadInt32();
    return s == 0x7FFFFFFF ? MaxDateTime : FromUnixSeconds(s);
}

bool ReadTLBool(Reader& reader) {
    uint32_t v = reader.ReadUInt32();
    if (v == BoolTrueCtor)
        return true;
    if (v == BoolFalseCtor)
        return false;
    Fail("Invalid boolean value #" + Hex(v));
}

namespace {
// Objects nest through their readers; hostile input nested deeper than any real object must fail
// cleanly instead of exhausting the stack.
constexpr int MaxNesting = 256;
thread_local int nesting = 0;

struct NestingGuard {
    NestingGuard() {
        if (++nesting > MaxNesting) {
            --nesting;
            Fail("TL objects nested deeper than " + std::to_string(MaxNesting) + " levels");
        }
    }
    ~NestingGuard() { --nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};
} // namespace

ObjectPtr ReadTLObject(Reader& reader, uint32_t ctorNb) {
    if (ctorNb == 0)
        ctorNb = reader.ReadUInt32();
    const auto& table = Layer::Constructors();
    auto it = table.find(ctorNb);
    if (it == table.end())
        Fail("Cannot find type for ctor #" + Hex(ctorNb));
    if (!it->second)
        return nullptr;
    NestingGuard guard;
    return it->second(reader);
}

void ShouldntBeHere() {
    throw Halyard::NotImplementedError("You've reached an unexpected point in code");
}

uint32_t ReadCount(Reader& reader, std::size_t minElementSize) {
    uint32_t count = reader.ReadUInt32();
    if (static_cast<uint64_t>(count) * minElementSize > reader.Remaining())
        Reader::ThrowEndOfStream();
    return count;
}

uint32_t ReadVectorHeader(Reader& reader, const TypeDesc& elementType, std::size_t minElementSize) {
    uint32_t ctor = reader.ReadUInt32();
    if (ctor != VectorCtor)
        Fail("Cannot deserialize " + elementType.Name() + "[] with ctor #" + Hex(ctor));
    return ReadCount(reader, minElementSize);
}

void ThrowDictionaryCtor(const char* elementName, uint32_t ctor) {
    Fail(std::string("Cannot deserialize Vector<") + elementName + "> with ctor #" + Hex(ctor));
}

void ThrowDictionaryElement(const IObject* object, const char* elementName) {
    throw Halyard::InvalidCastError(std::string("ReadTLDictionary got '") +
                                    (object ? object->TypeName() : "") + "' instead of '" + elementName +
                                    "'");
}

int64_t PeerId(const IObject& object, const char* elementName, bool& isEmptyUser) {
    constexpr uint32_t userEmptyCtor = 0xd3bc4b7a;
    auto peer = dynamic_cast<const IPeerInfo*>(&object);
    isEmptyUser = false;
    std::string_view wanted(elementName);
    if (peer) {
        for (const ClassInfo* c = &object.GetClassInfo(); c; c = c->Base)
            if (c->Name == wanted)
                return peer->ID();
        if (object.ConstructorId() == userEmptyCtor && wanted == "User") {
            isEmptyUser = true;
            return peer->ID();
        }
    }
    ThrowDictionaryElement(&object, elementName);
}

void WriteTLNull(Writer& writer, const TypeDesc& type) {
    switch (type.Kind) {
    case TypeKind::String:
    case TypeKind::Bytes:
        writer.WriteInt32(0);
        return;
    case TypeKind::Array:
    case TypeKind::UserDictionary:
    case TypeKind::ChatDictionary:
        writer.WriteUInt32(VectorCtor);
        writer.WriteInt32(0);
        return;
    default:
        break;
    }
    uint32_t ctor = NullCtor;
    if (type.Kind == TypeKind::Object && type.Class)
        ctor = type.Class->NullConstructor;
    writer.WriteUInt32(ctor);
}

void WriteTLVector(Writer& writer, const ValueList* items, const TypeDesc& elementType) {
    writer.WriteUInt32(VectorCtor);
    if (!items) {
        writer.WriteInt32(0);
        return;
    }
    writer.WriteInt32(static_cast<int32_t>(items->size()));
    for (const auto& item : *items)
        WriteTLValue(writer, item, elementType);
}

void WriteTLValue(Writer& writer, const Value& value, const TypeDesc& type) {
    const auto& v = value.V;
    if (value.IsNull())
        return WriteTLNull(writer, type);
    if (auto p = std::get_if<Bytes>(&v))
        return WriteTLBytes(writer, *p);
    if (auto p = std::get_if<ValueList>(&v)) {
        static const TypeDesc unsupported;
        return WriteTLVector(writer, p, type.Element ? *type.Element : unsupported);
    }
    if (auto p = std::get_if<ObjectDictionary>(&v)) {
        writer.WriteUInt32(VectorCtor);
        writer.WriteInt32(static_cast<int32_t>(p->size()));
        for (const auto& [id, item] : *p)
            WriteTLObject(writer, item.get(), NullCtor);
        return;
    }
    if (auto p = std::get_if<ObjectPtr>(&v))
        return (*p)->WriteTL(writer);
    if (auto p = std::get_if<bool>(&v))
        return WriteTLBool(writer, *p);
    if (auto p = std::get_if<int32_t>(&v))
        return writer.WriteInt32(*p);
    if (auto p = std::get_if<uint32_t>(&v))
        return writer.WriteUInt32(*p);
    if (auto p = std::get_if<int64_t>(&v))
        return writer.WriteInt64(*p);
    if (auto p = std::get_if<uint64_t>(&v))
        return writer.WriteUInt64(*p);
    if (auto p = std::get_if<double>(&v))
        return writer.WriteDouble(*p);
    if (auto p = std::get_if<DateTime>(&v))
        return WriteTLStamp(writer, *p);
    if (auto p = std::get_if<std::string>(&v))
        return WriteTLString(writer, *p);
    if (auto p = std::get_if<Int128>(&v))
        return writer.WriteInt128(*p);
    if (auto p = std::get_if<Int256>(&v))
        return writer.WriteInt256(*p);
    ShouldntBeHere();
}

namespace {

Value ReadDictionaryValue(Reader& reader, const char* elementName) {
    uint32_t ctor = reader.ReadUInt32();
    if (ctor != VectorCtor)
        ThrowDictionaryCtor(elementName, ctor);
    uint32_t count = ReadCount(reader, 4);
    ObjectDictionary map;
    map.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        ObjectPtr object = ReadTLObject(reader);
        if (!object)
            ThrowDictionaryElement(nullptr, elementName);
        bool emptyUser = false;
        int64_t id = PeerId(*object, elementName, emptyUser);
        map.Set(id, emptyUser ? nullptr : object);
    }
    return map;
}

} // namespace

namespace {
// The fewest bytes one element of the type takes on the wire.
std::size_t MinWireSize(const TypeDesc& type) {
    switch (type.Kind) {
    case TypeKind::Int64:
    case TypeKind::UInt64:
    case TypeKind::Double:
    case TypeKind::Array:
    case TypeKind::UserDictionary:
    case TypeKind::ChatDictionary:
        return 8;
    case TypeKind::Int128:
        return 16;
    case TypeKind::Int256:
        return 32;
    case TypeKind::Unsupported:
        return 1;
    default:
        return 4;
    }
}
} // namespace

Value ReadTLVector(Reader& reader, const TypeDesc& arrayType) {
    static const TypeDesc unsupported;
    const TypeDesc& element = arrayType.Element ? *arrayType.Element : unsupported;
    uint32_t w = reader.ReadUInt32();
    ValueList items;
    if (w == VectorCtor) {
        uint32_t count = ReadCount(reader, MinWireSize(element));
        items.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            items.push_back(ReadTLValue(reader, element));
        return items;
    }
    if (w < 1024 && element.Kind == TypeKind::Object && element.Class && !element.Class->IsAbstract &&
        element.Class->Constructor != 0) {
        items.reserve(w);
        for (uint32_t i = 0; i < w; ++i)
            items.push_back(ReadTLObject(reader, element.Class->Constructor));
        return items;
    }
    Fail("Cannot deserialize " + arrayType.Name() + " with ctor #" + Hex(w));
}

Value ReadTLValue(Reader& reader, const TypeDesc& type) {
    switch (type.Kind) {
    case TypeKind::Int32:
    case TypeKind::Enum:
        return reader.ReadInt32();
    case TypeKind::UInt32:
        return reader.ReadUInt32();
    case TypeKind::Int64:
        return reader.ReadInt64();
    case TypeKind::UInt64:
        return reader.ReadUInt64();
    case TypeKind::Double:
        return reader.ReadDouble();
    case TypeKind::Time:
        return ReadTLStamp(reader);
    case TypeKind::String:
        return ReadTLString(reader);
    case TypeKind::Bool: {
        uint32_t v = reader.ReadUInt32();
        if (v == BoolTrueCtor)
            return true;
        if (v == BoolFalseCtor)
            return false;
        if (v == RpcErrorCtor)
            return ReadTLObject(reader, RpcErrorCtor);
        Fail("Invalid boolean value #" + Hex(v));
    }
    case TypeKind::Bytes:
        return ReadTLBytes(reader);
    case TypeKind::Array:
        return ReadTLVector(reader, type);
    case TypeKind::Int128:
        return reader.ReadInt128();
    case TypeKind::Int256:
        return reader.ReadInt256();
    case TypeKind::UserDictionary:
        return ReadDictionaryValue(reader, "User");
    case TypeKind::ChatDictionary:
        return ReadDictionaryValue(reader, "ChatBase");
    case TypeKind::Object:
        return ReadTLObject(reader, 0);
    default:
        ShouldntBeHere();
    }
}

namespace {

// Servers never nest gzip_packed; refusing it keeps one frame from multiplying MaxInflatedSize.
thread_local int gzipDepth = 0;

// Owns a zlib inflater so it is released on every path.
class Inflater {
public:
    Inflater() {
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK)
            throw std::runtime_error("inflateInit2 failed");
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    std::vector<uint8_t> Inflate(std::span<const uint8_t> input) {
        // The first guess is bounded too: a large input would otherwise buy a buffer, and with it
        // an output, beyond the cap.
        std::vector<uint8_t> out(std::clamp<std::size_t>(input.size() * 4, 1024, MaxInflatedSize));
        stream_.next_in = const_cast<Bytef*>(input.data());
        stream_.avail_in = static_cast<uInt>(input.size());
        std::size_t produced = 0;
        for (;;) {
            if (produced == out.size()) {
                if (out.size() >= MaxInflatedSize)
                    throw Halyard::FormatError("The gzip data inflates beyond 64 MiB.");
                out.resize(std::min(out.size() * 2, MaxInflatedSize));
            }
            stream_.next_out = out.data() + produced;
            stream_.avail_out = static_cast<uInt>(out.size() - produced);
            int rc = inflate(&stream_, Z_NO_FLUSH);
            produced = out.size() - stream_.avail_out;
            if (rc == Z_STREAM_END)
                break;
            if (rc == Z_BUF_ERROR && stream_.avail_in == 0)
                throw Halyard::FormatError("The gzip data is truncated.");
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw Halyard::FormatError(std::string("The gzip data is invalid: ") +
                                           (stream_.msg ? stream_.msg : "inflate error"));
        }
        out.resize(produced);
        return out;
    }

private:
    z_stream stream_{};
};

} // namespace

std::vector<uint8_t> InflateGzip(std::span<const uint8_t> packed) {
    return Inflater().Inflate(packed);
}

Value ReadTLGzipped(Reader& reader, const TypeDesc& type) {
    if (gzipDepth > 0)
        throw Halyard::FormatError("A gzip_packed payload inside another one is not accepted.");
    auto packed = ReadTLBytesView(reader);
    auto inflated = std::make_shared<const Bytes>(InflateGzip(packed));
    Reader inner(inflated->View(), inflated);
    struct DepthScope {
        DepthScope() { ++gzipDepth; }
        ~DepthScope() { --gzipDepth; }
    } scope;
    return ReadTLValue(inner, type);
}

} // namespace TL::Serialization

namespace TL::Serialization {

ObjectPtr ReadTLRequestOrObject(Reader& reader) {
    uint32_t ctor = reader.ReadUInt32();
    const auto& requests = Layer::RequestReaders();
    if (auto it = requests.find(ctor); it != requests.end()) {
        NestingGuard guard;
        return it->second(reader);
    }
    return ReadTLObject(reader, ctor);
}

std::shared_ptr<IMethodBase> ReadTLRequest(Reader& reader) {
    ObjectPtr object = ReadTLRequestOrObject(reader);
    if (!object)
        return nullptr;
    auto request = std::dynamic_pointer_cast<IMethodBase>(object);
    if (!request)
        ThrowInvalidCast(*object, "IMethod");
    return request;
}

} // namespace TL::Serialization
