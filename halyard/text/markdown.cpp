#include "halyard/text/markdown.h"

#include "halyard/text/entity_schema.h"
#include "halyard/text/fixups.h"
#include "halyard/text/markdown_converter.h"
#include "halyard/text/utf8.h"

#include "halyard/tl/schema/all.h"

namespace Halyard {

namespace Markdown {

std::optional<MessageEntities> MarkdownToEntities(Client*, std::string& text, bool premium,
                                                  const TL::Dictionary<TL::User>* users) {
    Text::UserLookup lookup;
    if (users) {
        lookup = [users](int64_t id) -> std::optional<Text::MentionUser> {
            if (auto user = users->Get(id))
                return Text::MentionUser{user->id, user->access_hash};
            return std::nullopt;
        };
    }
    MessageEntities out;
    Text::ConvertMarkdown(text, premium, lookup,
                          [&](const Text::EntityView& e) { out.push_back(Text::ToSchema(e)); });
    if (out.empty())
        return std::nullopt;
    return out;
}

} // namespace Markdown

namespace HtmlText {

void FixUps(std::string& text, MessageEntities& entities) {
    if (!Text::IsValidUtf8(text))
        text = Text::SanitizeUtf8(text);
    const int64_t length = Text::TrimEndWhiteSpace(text, Text::Utf16Length(text));
    size_t kept = 0;
    for (size_t k = 0; k < entities.size(); ++k) {
        // Objects that are not entities of a known class pass through untouched.
        if (entities[k]) {
            const auto span = Text::SpanOf(*entities[k]);
            if (span.offset) {
                const int64_t fitted = Text::FitLength(*span.offset, *span.length, length);
                if (fitted <= 0)
                    continue;
                *span.length = static_cast<int32_t>(fitted);
            }
        }
        if (kept != k)
            entities[kept] = std::move(entities[k]);
        ++kept;
    }
    entities.resize(kept);
}

} // namespace HtmlText

} // namespace Halyard
