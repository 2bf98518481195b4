#include "app/caption_entities.h"

namespace Brightwave {

ConvertedCaption ConvertCaption(Halyard::Client* client, std::string markdown) {
    auto entities = Halyard::Markdown::MarkdownToEntities(client, markdown, false, nullptr);
    return ConvertedCaption{std::move(markdown),
                            entities ? std::move(*entities) : Halyard::MessageEntities{}};
}

ConvertedCaption FirstCaption(Halyard::Client* client, const CaptionInputs& inputs,
                              const LinkSettings& links) {
    return ConvertCaption(client, ComposeFirstCaption(inputs, links));
}

ConvertedCaption SecondCaption(Halyard::Client* client, const LinkSettings& links) {
    return ConvertCaption(client, ComposeSecondCaption(links));
}

} // namespace Brightwave
