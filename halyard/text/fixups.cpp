#include "halyard/text/fixups.h"

#include "halyard/text/utf8.h"

namespace Halyard::Text {

int64_t TrimEndWhiteSpace(std::string& text, int64_t utf16Length) {
    size_t end = text.size();
    while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!IsWhiteSpace(DecodeAt(text, start)))
            break;
        utf16Length -= end - start == 4 ? 2 : 1;
        end = start;
    }
    text.resize(end);
    return utf16Length;
}

void FixUps(std::string& text, int64_t utf16Length, std::vector<Entity>& entities) {
    const int64_t length = TrimEndWhiteSpace(text, utf16Length);
    size_t kept = 0;
    for (size_t k = 0; k < entities.size(); ++k) {
        const int64_t fitted = FitLength(entities[k].offset, entities[k].length, length);
        if (fitted <= 0)
            continue;
        entities[k].length = static_cast<int32_t>(fitted);
        if (kept != k)
            entities[kept] = std::move(entities[k]);
        ++kept;
    }
    entities.resize(kept);
}

void FixUps(std::string& text, std::vector<Entity>& entities) {
    if (!IsValidUtf8(text))
        text = SanitizeUtf8(text);
    FixUps(text, Utf16Length(text), entities);
}

} // namespace Halyard::Text
