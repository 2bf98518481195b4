#include "halyard/tl/object.h"

#include "halyard/util/errors.h"

namespace TL {

void IObject::VisitFields(FieldVisitor&) const {}

std::string IObject::ToString() const {
    return TypeName();
}

ObjectPtr AdoptObject(IObject* object) {
    return ObjectPtr(object);
}

bool IsInstanceOf(const IObject& object, const ClassInfo& type) {
    if (&type == &IObject::Info)
        return true;
    for (const ClassInfo* info = &object.GetClassInfo(); info; info = info->Base)
        if (info == &type)
            return true;
    return false;
}

void ThrowInvalidCast(const IObject& object, const char* expected) {
    throw Halyard::InvalidCastError(std::string("Unable to cast object of type '") + object.TypeName() +
                                    "' to type '" + expected + "'.");
}

} // namespace TL
