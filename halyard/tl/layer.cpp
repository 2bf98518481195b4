#include "halyard/tl/layer.h"

#include "halyard/tl/schema/tables.h"
#include "halyard/tl/serialization.h"

namespace TL {

namespace {

ObjectPtr ReadGzipped(Reader& reader) {
    return Serialization::ReadTLGzipped(reader, TypeDesc::Object(IObject::Info)).Object();
}

} // namespace

const std::unordered_map<uint32_t, ObjectFactory>& Layer::Constructors() {
    static const auto table = [] {
        std::unordered_map<uint32_t, ObjectFactory> t;
        t.reserve(1500);
        Generated::AddServiceConstructors(t, &ReadGzipped);
        Generated::AddApiConstructors(t);
        Generated::AddSecretConstructors(t);
        Generated::AddNullConstructors(t);
        return t;
    }();
    return table;
}

const std::unordered_map<std::type_index, uint32_t>& Layer::EmptyConstructors() {
    static const auto table = [] {
        std::unordered_map<std::type_index, uint32_t> t;
        Generated::AddEmptyConstructors(t);
        return t;
    }();
    return table;
}

const std::unordered_map<uint32_t, ObjectFactory>& Layer::RequestReaders() {
    static const auto table = [] {
        std::unordered_map<uint32_t, ObjectFactory> t;
        t.reserve(800);
        Generated::AddRequestReaders(t);
        return t;
    }();
    return table;
}

} // namespace TL
