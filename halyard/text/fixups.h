#pragma once
// The last step of every conversion: the text loses its trailing white space and the entities are
// fitted into what remains.

#include "halyard/text/entity.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Halyard::Text {

// Removes trailing White_Space characters from valid UTF-8 text of the given UTF-16 length; returns
// the new UTF-16 length.
int64_t TrimEndWhiteSpace(std::string& text, int64_t utf16Length);

// The length an entity keeps in a text of `textLength` units: cut at the end of the text. A result
// of 0 or less means the entity goes; a negative one (the entity starts beyond the end, or was never
// closed) would be refused by the server, so it goes as well.
inline int64_t FitLength(int32_t offset, int32_t length, int64_t textLength) {
    int64_t fitted = length;
    if (offset + fitted > textLength)
        fitted = textLength - offset;
    return fitted;
}

void FixUps(std::string& text, int64_t utf16Length, std::vector<Entity>& entities);

// The same for text of unknown length; ill-formed UTF-8 is first replaced as the converter does.
void FixUps(std::string& text, std::vector<Entity>& entities);

} // namespace Halyard::Text
