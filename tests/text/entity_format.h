#pragma once
// Compact one-line descriptions of entities, so expectations read as a table.

#include "halyard/text/entity.h"

#include <ostream>
#include <string>
#include <vector>

namespace HalyardTest {

inline std::string Describe(const Halyard::Text::Entity& e) {
    using Halyard::Text::EntityKind;
    static const char* const names[] = {"Bold", "Italic",  "Underline",   "Strike",      "Spoiler",   "Code",
                                        "Pre",  "TextUrl", "MentionName", "CustomEmoji", "Blockquote"};
    std::string s = names[static_cast<int>(e.kind)];
    s += ' ';
    s += std::to_string(e.offset);
    s += ' ';
    s += std::to_string(e.length);
    switch (e.kind) {
    case EntityKind::Pre:
        s += " lang=" + e.language;
        break;
    case EntityKind::TextUrl:
        s += " url=" + e.url;
        break;
    case EntityKind::MentionName:
        s += " user=" + std::to_string(e.userId) + "/" + std::to_string(e.accessHash);
        break;
    case EntityKind::CustomEmoji:
        s += " doc=" + std::to_string(e.documentId);
        break;
    case EntityKind::Blockquote:
        if (e.collapsed)
            s += " collapsed";
        break;
    default:
        break;
    }
    return s;
}

inline std::vector<std::string> Describe(const std::vector<Halyard::Text::Entity>& entities) {
    std::vector<std::string> out;
    for (const auto& e : entities)
        out.push_back(Describe(e));
    return out;
}

} // namespace HalyardTest

namespace Halyard::Text {

// Lets GoogleTest print entities readably.
inline void PrintTo(const Entity& e, std::ostream* os) {
    *os << HalyardTest::Describe(e);
}

} // namespace Halyard::Text
