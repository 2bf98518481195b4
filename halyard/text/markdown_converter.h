#pragma once
// Telegram's Markdown dialect to plain text plus entities, over the converter's own entity form.

#include "halyard/text/entity.h"
#include "halyard/text/fixups.h"
#include "halyard/util/encoding.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Text {

// Replaces `text` (UTF-8) by its plain text and returns the entities in list order, already passed
// through FixUps; empty when there are none. Ill-formed UTF-8 is read as U+FFFD. Throws
// std::length_error for a text longer than an entity offset can address.
std::vector<Entity> ConvertMarkdown(std::string& text, bool premium, const UserLookup& users = {});

// One finished entity; `text` (language or url) points into the converter's buffer and is valid only
// during the call.
struct EntityView {
    EntityKind kind = EntityKind::Bold;
    int32_t offset = 0;
    int32_t length = 0;
    std::string_view text;
    int64_t first = 0;  // MentionName: user id; CustomEmoji: document id
    int64_t second = 0; // MentionName: access hash
    bool collapsed = false;
};
using EntitySink = std::function<void(const EntityView&)>;

// The same, handing each entity to `sink` in list order instead of building the list, so that a
// caller with its own entity form needs no intermediate copy.
void ConvertMarkdown(std::string& text, bool premium, const UserLookup& users, const EntitySink& sink);

// Link identifiers (tg://user?id=, emoji?id=) are read as the library reads every lenient integer.
using Helpers::ParseLenientInt64;

} // namespace Halyard::Text
