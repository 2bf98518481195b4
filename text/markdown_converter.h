#pragma once
// Telegram's Markdown dialect to plain text plus entities, over the converter's own entity form.

#include "text/entity.h"
#include "text/fixups.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Text {

// Replaces `text` (UTF-8) by its plain text and returns the entities in list order, already passed
// through FixUps; empty when there are none. Ill-formed UTF-8 is read as U+FFFD. Throws
// std::length_error for a text longer than an entity offset can address.
std::vector<Entity> ConvertMarkdown(std::string& text, bool premium, const UserLookup& users = {});

// Leniently parses a signed 64-bit decimal: surrounding ASCII white space and one leading sign.
std::optional<int64_t> ParseLenientInt64(std::string_view text);

} // namespace Halyard::Text
