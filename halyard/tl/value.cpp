#include "halyard/tl/value.h"

#include "halyard/util/errors.h"

namespace TL {

namespace {
const char* HeldKind(const Value& value) {
    static const char* names[] = {"null",   "bool",   "int",    "uint",  "long",
                                  "ulong",  "double", "string", "bytes", "time",
                                  "int128", "int256", "object", "array", "dictionary"};
    if (auto p = std::get_if<ObjectPtr>(&value.V); p && *p)
        return (*p)->TypeName();
    return names[value.V.index()];
}
} // namespace

void ThrowValueCast(const Value& value, const char* expected) {
    throw Halyard::InvalidCastError(std::string("Unable to cast object of type '") + HeldKind(value) +
                                    "' to type '" + expected + "'.");
}

std::string TypeDesc::Name() const {
    switch (Kind) {
    case TypeKind::Int32:
        return "int";
    case TypeKind::UInt32:
        return "uint";
    case TypeKind::Int64:
        return "long";
    case TypeKind::UInt64:
        return "ulong";
    case TypeKind::Double:
        return "double";
    case TypeKind::Bool:
        return "Bool";
    case TypeKind::String:
        return "string";
    case TypeKind::Bytes:
        return "bytes";
    case TypeKind::Time:
        return "DateTime";
    case TypeKind::Enum:
        return EnumName ? EnumName : "enum";
    case TypeKind::Int128:
        return "Int128";
    case TypeKind::Int256:
        return "Int256";
    case TypeKind::Object:
        return Class ? Class->Name : "IObject";
    case TypeKind::Array:
        return (Element ? Element->Name() : std::string("?")) + "[]";
    case TypeKind::UserDictionary:
        return "Dictionary<long, User>";
    case TypeKind::ChatDictionary:
        return "Dictionary<long, ChatBase>";
    default:
        return "?";
    }
}

} // namespace TL
