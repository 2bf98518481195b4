#pragma once
// The constructor tables, built once on first use and read-only afterwards (safe from any thread).
//   Layer::Constructors()      number -> reader of the fields; a null reader is a null entry
//                              (the "empty" constructors, read as nullptr). Used by ReadTLObject.
//   Layer::EmptyConstructors() type -> the number written for a null value of that type.
//   Layer::RequestReaders()    number -> reader of a request (TL function), for the local data
//                              centre and halyard-tl; kept apart so Constructors holds data only
//                              (and ping, which servers also send).

#include "halyard/tl/object.h"
#include "halyard/tl/reader.h"

#include <cstdint>
#include <typeindex>
#include <unordered_map>

namespace TL {

using ObjectFactory = ObjectPtr (*)(Reader&);

struct Layer {
    static constexpr int CurrentLayer = 203;

    static const std::unordered_map<uint32_t, ObjectFactory>& Constructors();
    static const std::unordered_map<std::type_index, uint32_t>& EmptyConstructors();
    static const std::unordered_map<uint32_t, ObjectFactory>& RequestReaders();
};

} // namespace TL
