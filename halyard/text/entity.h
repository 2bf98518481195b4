#pragma once
// The converter's own entity form: one flat value per entity, turned into the schema classes only
// at the edge, so the conversion itself needs no allocation per entity beyond the list.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Halyard::Text {

enum class EntityKind : uint8_t {
    Bold,
    Italic,
    Underline,
    Strike,
    Spoiler,
    Code,
    Pre,
    TextUrl,
    MentionName,
    CustomEmoji,
    Blockquote,
};

// Offset and length count UTF-16 code units of the final text; length -1 marks an entity whose
// closing marker has not been seen.
struct Entity {
    EntityKind kind = EntityKind::Bold;
    int32_t offset = 0;
    int32_t length = -1;
    std::string language;   // Pre
    std::string url;        // TextUrl
    int64_t userId = 0;     // MentionName
    int64_t accessHash = 0; // MentionName
    int64_t documentId = 0; // CustomEmoji
    bool collapsed = false; // Blockquote

    bool operator==(const Entity&) const = default;
};

// What a mention-name entity needs of a user.
struct MentionUser {
    int64_t id = 0;
    int64_t accessHash = 0;
};

// Looks a user up by id; an empty function stands for "no user table".
using UserLookup = std::function<std::optional<MentionUser>(int64_t)>;

} // namespace Halyard::Text
