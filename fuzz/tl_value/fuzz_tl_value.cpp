// The type-driven reads (RPC results, vectors, users/chats maps, gzip-packed payloads) over
// arbitrary bytes, the expected type picked by the first byte. Only the documented failures may
// escape; a value that reads writes back to bytes that read and write again the same.
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/tl_dictionary.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"
#include "halyard/util/errors.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using TL::TypeDesc;
using TL::TypeKind;

const std::vector<TypeDesc>& Types() {
    static const std::vector<TypeDesc> types = [] {
        std::vector<TypeDesc> t;
        for (auto kind :
             {TypeKind::Int32, TypeKind::UInt32, TypeKind::Int64, TypeKind::UInt64, TypeKind::Double,
              TypeKind::Bool, TypeKind::String, TypeKind::Bytes, TypeKind::Time, TypeKind::Int128,
              TypeKind::Int256, TypeKind::UserDictionary, TypeKind::ChatDictionary, TypeKind::Unsupported})
            t.push_back(TypeDesc::Simple(kind));
        t.push_back(TypeDesc::Enum("Storage_FileType"));
        t.push_back(TypeDesc::Object(TL::IObject::Info));
        t.push_back(TypeDesc::Of<std::shared_ptr<TL::Config>>());
        t.push_back(TypeDesc::Of<std::shared_ptr<TL::UpdatesBase>>());
        t.push_back(TypeDesc::Of<std::vector<int64_t>>());
        t.push_back(TypeDesc::Of<std::vector<std::string>>());
        t.push_back(TypeDesc::Of<std::vector<bool>>());
        t.push_back(TypeDesc::Of<std::vector<std::vector<int32_t>>>());
        t.push_back(TypeDesc::Of<std::vector<std::shared_ptr<TL::User>>>()); // may come bare
        t.push_back(TypeDesc::Of<std::vector<std::shared_ptr<TL::UserBase>>>());
        t.push_back(TypeDesc::Array(TypeDesc::Object(TL::IObject::Info)));
        return t;
    }();
    return types;
}

std::vector<uint8_t> Written(const TL::Value& value, const TypeDesc& type) {
    TL::Writer writer;
    TL::Serialization::WriteTLValue(writer, value, type);
    return writer.Take();
}

TL::Value Read(TL::Reader& reader, const TypeDesc& type, bool gzipped) {
    return gzipped ? TL::Serialization::ReadTLGzipped(reader, type)
                   : TL::Serialization::ReadTLValue(reader, type);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HalyardFuzz::SilenceLog();
    HalyardFuzz::WriteTLDictionaryIfAsked();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    HalyardFuzz::Input in(data, size);
    uint8_t pick = in.Byte();
    bool gzipped = pick & 0x80;
    const TypeDesc& type = Types()[(pick & 0x7f) % Types().size()];
    TL::Reader reader(in.Rest());
    try {
        TL::Value value = Read(reader, type, gzipped);
        // A users/chats map keeps userEmpty as a null entry, which has no wire form of its own.
        if (type.Kind == TypeKind::UserDictionary || type.Kind == TypeKind::ChatDictionary)
            return 0;
        auto first = Written(value, type);
        TL::Reader again(first);
        TL::Value reread = TL::Serialization::ReadTLValue(again, type);
        FUZZ_CHECK(again.AtEnd());
        FUZZ_CHECK(Written(reread, type) == first);
    } catch (const Halyard::HalyardException&) {
    } catch (const Halyard::EndOfStreamError&) {
    } catch (const Halyard::InvalidCastError&) {
    } catch (const Halyard::NotImplementedError&) {
    } catch (const Halyard::FormatError&) {
    }
    return 0;
}
