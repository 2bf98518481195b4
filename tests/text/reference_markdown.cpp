#include "tests/text/reference_markdown.h"

#include "halyard/text/markdown_converter.h"
#include "halyard/text/utf8.h"

#include <algorithm>
#include <memory>

namespace HalyardTest {

using namespace Halyard::Text;

namespace {

struct Reference {
    std::u16string sb;
    std::vector<std::shared_ptr<Entity>> entities;
    size_t pos = 0;
    int depth = 0;
    std::shared_ptr<Entity> quote;
    bool premium;
    const UserLookup& users;

    char16_t At(size_t k) const { return k < sb.size() ? sb[k] : u'\0'; }

    std::shared_ptr<Entity> LastOpen() const {
        for (auto it = entities.rbegin(); it != entities.rend(); ++it)
            if ((*it)->length == -1)
                return *it;
        return nullptr;
    }

    void Add(EntityKind kind) {
        auto e = std::make_shared<Entity>();
        e->kind = kind;
        e->offset = static_cast<int32_t>(pos);
        entities.push_back(e);
    }

    void Erase(const std::shared_ptr<Entity>& e) {
        entities.erase(std::find(entities.begin(), entities.end(), e));
    }

    void RuleP(EntityKind kind) {
        sb.erase(pos, 1);
        auto last = LastOpen();
        if (last && last->kind == kind) {
            if (last->offset == static_cast<int32_t>(pos))
                Erase(last);
            else
                last->length = static_cast<int32_t>(pos) - last->offset;
        } else {
            Add(kind);
        }
    }

    void RuleQ() {
        if (!entities.empty()) {
            auto last = entities.back();
            if (last->kind == EntityKind::Spoiler && last->length == -1 &&
                last->offset == static_cast<int32_t>(pos)) {
                Erase(last);
                quote->collapsed = true;
            }
        }
        quote->length = static_cast<int32_t>(pos) - quote->offset;
        quote = nullptr;
    }

    void Run() {
        while (pos < sb.size()) {
            const char16_t c = sb[pos];
            if (c == u'\r') {
                sb.erase(pos, 1);
            } else if (c == u'\\') {
                sb.erase(pos, 1);
                ++pos;
            } else if (c == u'`') {
                const size_t count = entities.size();
                if (pos + 2 < sb.size() && sb[pos + 1] == u'`' && sb[pos + 2] == u'`') {
                    auto last = LastOpen();
                    if (last && last->kind == EntityKind::Pre) {
                        last->length = static_cast<int32_t>(pos) - last->offset;
                        sb.erase(pos, 3);
                    } else {
                        size_t end = pos + 3;
                        while (end < sb.size() && !IsWhiteSpace(sb[end]))
                            ++end;
                        Add(EntityKind::Pre);
                        entities.back()->language = FromUtf16(sb.substr(pos + 3, end - pos - 3));
                        sb.erase(pos, end - pos);
                        if (pos < sb.size() && sb[pos] == u'\n')
                            sb.erase(pos, 1);
                    }
                } else {
                    RuleP(EntityKind::Code);
                }
                depth += entities.size() > count ? 1 : -1;
            } else if (c == u'\n') {
                if (quote && At(pos + 1) != u'>')
                    RuleQ();
                ++pos;
            } else if (depth != 0) {
                ++pos;
            } else if (c == u'!') {
                if (At(pos + 1) == u'[')
                    sb.erase(pos, 1);
                else
                    ++pos;
            } else if (c == u'*') {
                RuleP(EntityKind::Bold);
            } else if (c == u'~') {
                RuleP(EntityKind::Strike);
            } else if (c == u'_') {
                if (At(pos + 1) == u'_') {
                    sb.erase(pos, 1);
                    RuleP(EntityKind::Underline);
                } else {
                    RuleP(EntityKind::Italic);
                }
            } else if (c == u'|') {
                if (At(pos + 1) == u'|') {
                    sb.erase(pos, 1);
                    RuleP(EntityKind::Spoiler);
                } else {
                    ++pos;
                }
            } else if (c == u'[') {
                Add(EntityKind::TextUrl);
                sb.erase(pos, 1);
            } else if (c == u']') {
                auto last = LastOpen();
                if (At(pos + 1) == u'(' && pos + 2 < sb.size() && last && last->kind == EntityKind::TextUrl)
                    Link(last);
                else
                    ++pos;
            } else if (c == u'>') {
                if (pos == 0 || sb[pos - 1] == u'\n') {
                    sb.erase(pos, 1);
                    if (!quote) {
                        Add(EntityKind::Blockquote);
                        quote = entities.back();
                    }
                } else {
                    ++pos;
                }
            } else {
                ++pos;
            }
        }
        pos = sb.size(); // a final backslash steps past the end
        if (quote)
            RuleQ();
    }

    void Link(const std::shared_ptr<Entity>& link) {
        link->length = static_cast<int32_t>(pos) - link->offset;
        size_t j = pos + 2;
        std::u16string address;
        while (j < sb.size()) {
            if (sb[j] == u'\\') {
                sb.erase(j, 1);
                if (j < sb.size())
                    address += sb[j++];
            } else if (sb[j] == u')') {
                break;
            } else {
                address += sb[j++];
            }
        }
        const size_t end = j < sb.size() ? j + 1 : j;
        const std::string url = FromUtf16(address);
        sb.erase(pos, end - pos);

        const std::string user = "tg://user?id=";
        if (url.rfind(user, 0) == 0 && users) {
            auto id = ParseLenientInt64(std::string_view(url).substr(user.size()));
            if (id) {
                if (auto u = users(*id)) {
                    link->kind = EntityKind::MentionName;
                    link->userId = u->id;
                    link->accessHash = u->accessHash;
                    return;
                }
            }
        }
        if (url.rfind("tg://emoji?id=", 0) == 0 || url.rfind("emoji?id=", 0) == 0) {
            auto id = ParseLenientInt64(std::string_view(url).substr(url.find('=') + 1));
            if (id) {
                if (premium) {
                    link->kind = EntityKind::CustomEmoji;
                    link->documentId = *id;
                } else {
                    Erase(link);
                }
                return;
            }
        }
        link->url = url;
    }

    void FixUpsLiteral() {
        while (!sb.empty() && IsWhiteSpace(sb.back()))
            sb.pop_back();
        const auto length = static_cast<int32_t>(sb.size());
        for (size_t k = 0; k < entities.size();) {
            auto& e = *entities[k];
            if (e.offset + e.length > length)
                e.length = length - e.offset;
            if (e.length == 0)
                entities.erase(entities.begin() + static_cast<ptrdiff_t>(k));
            else
                ++k;
        }
        // What the literal rules leave negative (never closed, or starting past the trimmed end) is
        // dropped, as the converter does.
        std::erase_if(entities, [](const auto& e) { return e->length < 0; });
    }
};

} // namespace

std::vector<Entity> ReferenceConvert(std::string& text, bool premium, const UserLookup& users) {
    Reference r{ToUtf16(SanitizeUtf8(text)), {}, 0, 0, nullptr, premium, users};
    r.Run();
    r.FixUpsLiteral();
    text = FromUtf16(r.sb);
    std::vector<Entity> out;
    for (const auto& e : r.entities)
        out.push_back(*e);
    return out;
}

} // namespace HalyardTest
