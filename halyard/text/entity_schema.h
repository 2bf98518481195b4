#pragma once
// Between the converter's entity form and the schema's entity classes.

#include "halyard/text/entity.h"
#include "halyard/text/markdown_converter.h"

#include "halyard/tl/schema/fwd.h"

#include <cstdint>
#include <memory>

namespace Halyard::Text {

std::shared_ptr<TL::MessageEntity> ToSchema(const EntityView& entity);

// The offset and length fields of any entity class, or nulls for a class that is not an entity.
struct EntitySpan {
    int32_t* offset = nullptr;
    int32_t* length = nullptr;
};
EntitySpan SpanOf(TL::MessageEntity& entity);

} // namespace Halyard::Text
