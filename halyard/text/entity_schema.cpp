#include "halyard/text/entity_schema.h"

#include "halyard/tl/schema/all.h"

namespace Halyard::Text {

namespace {

template <typename T> std::shared_ptr<T> Make(const EntityView& e) {
    auto out = std::make_shared<T>();
    out->offset = e.offset;
    out->length = e.length;
    return out;
}

template <typename... Classes> EntitySpan FindSpan(TL::MessageEntity& entity) {
    EntitySpan span;
    (void)(([&] {
        if (auto* typed = dynamic_cast<Classes*>(&entity)) {
            span = {&typed->offset, &typed->length};
            return true;
        }
        return false;
    }() || ...));
    return span;
}

} // namespace

std::shared_ptr<TL::MessageEntity> ToSchema(const EntityView& e) {
    switch (e.kind) {
    case EntityKind::Bold:
        return Make<TL::MessageEntityBold>(e);
    case EntityKind::Italic:
        return Make<TL::MessageEntityItalic>(e);
    case EntityKind::Underline:
        return Make<TL::MessageEntityUnderline>(e);
    case EntityKind::Strike:
        return Make<TL::MessageEntityStrike>(e);
    case EntityKind::Spoiler:
        return Make<TL::MessageEntitySpoiler>(e);
    case EntityKind::Code:
        return Make<TL::MessageEntityCode>(e);
    case EntityKind::Pre: {
        auto pre = Make<TL::MessageEntityPre>(e);
        pre->language = e.text;
        return pre;
    }
    case EntityKind::TextUrl: {
        auto link = Make<TL::MessageEntityTextUrl>(e);
        link->url = e.text;
        return link;
    }
    case EntityKind::MentionName: {
        auto mention = Make<TL::InputMessageEntityMentionName>(e);
        auto user = std::make_shared<TL::InputUser>();
        user->user_id = e.first;
        user->access_hash = e.second;
        mention->user_id = std::move(user);
        return mention;
    }
    case EntityKind::CustomEmoji: {
        auto emoji = Make<TL::MessageEntityCustomEmoji>(e);
        emoji->document_id = e.first;
        return emoji;
    }
    case EntityKind::Blockquote: {
        auto quote = Make<TL::MessageEntityBlockquote>(e);
        quote->flags = e.collapsed ? 1u : 0u; // bit 0: collapsed
        return quote;
    }
    }
    return nullptr;
}

EntitySpan SpanOf(TL::MessageEntity& entity) {
    return FindSpan<TL::MessageEntityBold, TL::MessageEntityItalic, TL::MessageEntityUnderline,
                    TL::MessageEntityStrike, TL::MessageEntitySpoiler, TL::MessageEntityCode,
                    TL::MessageEntityPre, TL::MessageEntityTextUrl, TL::InputMessageEntityMentionName,
                    TL::MessageEntityCustomEmoji, TL::MessageEntityBlockquote, TL::MessageEntityUnknown,
                    TL::MessageEntityMention, TL::MessageEntityHashtag, TL::MessageEntityBotCommand,
                    TL::MessageEntityUrl, TL::MessageEntityEmail, TL::MessageEntityMentionName,
                    TL::MessageEntityPhone, TL::MessageEntityCashtag, TL::MessageEntityBankCard,
                    TL::Layer45::MessageEntityMentionName, TL::Layer101::MessageEntityBlockquote>(entity);
}

} // namespace Halyard::Text
