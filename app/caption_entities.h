#pragma once
// The captions as the album items carry them: plain text and message entities.

#include "app/caption.h"
#include "halyard/text/markdown.h"

#include <string>

namespace Halyard {
class Client;
}

namespace Brightwave {

struct ConvertedCaption {
    std::string text;                  // plain text, never the Markdown source
    Halyard::MessageEntities entities; // empty when the caption has none
};

// Converts a caption's Markdown as the album needs it: no custom emoji, no user table.
ConvertedCaption ConvertCaption(Halyard::Client* client, std::string markdown);

ConvertedCaption FirstCaption(Halyard::Client* client, const CaptionInputs& inputs,
                              const LinkSettings& links);
ConvertedCaption SecondCaption(Halyard::Client* client, const LinkSettings& links);

} // namespace Brightwave
