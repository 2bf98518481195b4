#pragma once
// What the dry run shows instead of posting: the album as text with its entities marked, and as an
// HTML page with the thumbnail.

#include "halyard/text/markdown.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Brightwave {

// One entity as the preview needs it; offsets in UTF-16 code units, like the entities themselves.
struct EntitySpan {
    std::string kind; // "bold", "italic", "link", "url", ... (the schema name without "messageEntity")
    int64_t offset = 0;
    int64_t length = 0;
    std::string url; // the target of a link, the language of a pre block
};

std::vector<EntitySpan> DescribeEntities(const Halyard::MessageEntities& entities);

// The text with every entity marked as "{bold}...{/bold}" or "{link URL}...{/link}".
std::string MarkEntitiesAsText(const std::string& text, const Halyard::MessageEntities& entities);

// The text as HTML, entities as tags (<b>, <i>, <a href>, ...), everything else escaped.
std::string MarkEntitiesAsHtml(const std::string& text, const Halyard::MessageEntities& entities);

struct PreviewItem {
    std::string documentName;
    uint64_t size = 0;
    std::string caption; // plain text
    Halyard::MessageEntities entities;
};

// A whole page: each document with its caption, and the thumbnail as an embedded picture (or a
// note saying why it cannot be shown).
std::string PreviewPage(const std::vector<PreviewItem>& items, const std::vector<uint8_t>& thumbnail);

} // namespace Brightwave
