#include "app/post_preview.h"

#include "halyard/session/base64.h"
#include "halyard/tl/field_visitor.h"
#include "halyard/tl/schema/types.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace Brightwave {

namespace {

// Reads the few fields the preview shows, whatever the entity's class.
class EntityFields final : public TL::FieldVisitor {
public:
    explicit EntityFields(EntitySpan& span) : span_(span) {}
    void Int(const char* name, int64_t value) override {
        if (Is(name, "offset"))
            span_.offset = value;
        else if (Is(name, "length"))
            span_.length = value;
    }
    void String(const char* name, const std::string& value) override {
        if (Is(name, "url") || Is(name, "language"))
            span_.url = value;
    }
    void Flags(const char*, uint32_t) override {}
    void Double(const char*, double) override {}
    void Bool(const char*, bool) override {}
    void Bytes(const char*, const TL::Bytes&) override {}
    void Time(const char*, TL::DateTime) override {}
    void Raw(const char*, const uint8_t*, std::size_t) override {}
    void Object(const char*, const TL::IObject*) override {}
    void BeginArray(const char*) override {}
    void EndArray() override {}

private:
    static bool Is(const char* name, std::string_view wanted) { return name != nullptr && wanted == name; }
    EntitySpan& span_;
};

std::string KindOf(std::string_view className) {
    constexpr std::string_view prefix = "MessageEntity";
    if (className.substr(0, prefix.size()) == prefix)
        className.remove_prefix(prefix.size());
    if (className == "TextUrl")
        return "link";
    std::string kind;
    for (char c : className) {
        if (c >= 'A' && c <= 'Z') {
            if (!kind.empty())
                kind += '_';
            kind += static_cast<char>(c - 'A' + 'a');
        } else {
            kind += c;
        }
    }
    return kind;
}

// The text cut at UTF-16 offsets: the byte position of every code unit boundary.
std::vector<size_t> UnitBoundaries(const std::string& text) {
    std::vector<size_t> bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80)
            continue;
        bytes.push_back(i);
        if (c >= 0xF0)
            bytes.push_back(i); // the second unit of a surrogate pair starts nowhere of its own
    }
    bytes.push_back(text.size());
    return bytes;
}

struct Marks {
    std::string open, close;
};

// Inserts each entity's marks around its span; an entity that starts earlier (or is longer at the
// same start) opens first and closes last, so nested entities come out nested.
template <typename Escape, typename MarkOf>
std::string Mark(const std::string& text, const Halyard::MessageEntities& entities, Escape escape,
                 MarkOf markOf) {
    auto spans = DescribeEntities(entities);
    std::stable_sort(spans.begin(), spans.end(), [](const EntitySpan& a, const EntitySpan& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length > b.length;
    });
    auto bounds = UnitBoundaries(text);
    const auto units = static_cast<int64_t>(bounds.size() - 1);
    std::map<int64_t, std::string> opens, closes;
    for (const auto& s : spans) {
        int64_t start = std::clamp<int64_t>(s.offset, 0, units);
        int64_t end = std::clamp<int64_t>(s.offset + s.length, start, units);
        Marks m = markOf(s);
        opens[start] += m.open;
        closes[end] = m.close + closes[end];
    }
    std::string out;
    size_t copied = 0;
    for (int64_t unit = 0; unit <= units; ++unit) {
        size_t at = bounds[static_cast<size_t>(unit)];
        if (at < copied)
            continue;
        out += escape(std::string_view(text).substr(copied, at - copied));
        copied = at;
        if (auto c = closes.find(unit); c != closes.end())
            out += c->second;
        if (auto o = opens.find(unit); o != opens.end())
            out += o->second;
    }
    out += escape(std::string_view(text).substr(copied));
    return out;
}

std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\n':
            out += "<br>\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string EscapeAttribute(std::string_view text) {
    std::string out = EscapeHtml(text);
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
}

// Only addresses a browser opens as a page; anything else (javascript:, data:) is shown, not linked.
bool Linkable(std::string_view url) {
    return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0 || url.rfind("tg://", 0) == 0;
}

Marks HtmlMarks(const EntitySpan& s) {
    static const std::map<std::string, std::string, std::less<>> tags = {
        {"bold", "b"},    {"italic", "i"}, {"underline", "u"},           {"strike", "s"},
        {"code", "code"}, {"pre", "pre"},  {"blockquote", "blockquote"},
    };
    if (s.kind == "link" && Linkable(s.url))
        return {"<a href=\"" + EscapeAttribute(s.url) + "\">", "</a>"};
    if (auto tag = tags.find(s.kind); tag != tags.end())
        return {"<" + tag->second + ">", "</" + tag->second + ">"};
    std::string title = s.url.empty() ? "" : " title=\"" + EscapeAttribute(s.url) + "\"";
    return {"<span class=\"" + EscapeAttribute(s.kind) + "\"" + title + ">", "</span>"};
}

std::string PictureType(const std::vector<uint8_t>& data) {
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return "image/jpeg";
    if (data.size() >= 8 && data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G')
        return "image/png";
    return "";
}

} // namespace

std::vector<EntitySpan> DescribeEntities(const Halyard::MessageEntities& entities) {
    std::vector<EntitySpan> spans;
    for (const auto& entity : entities) {
        if (!entity)
            continue;
        EntitySpan span;
        span.kind = KindOf(entity->GetClassInfo().Name);
        EntityFields fields(span);
        entity->VisitFields(fields);
        spans.push_back(std::move(span));
    }
    return spans;
}

std::string MarkEntitiesAsText(const std::string& text, const Halyard::MessageEntities& entities) {
    return Mark(
        text, entities, [](std::string_view t) { return std::string(t); },
        [](const EntitySpan& s) {
            std::string open = "{" + s.kind + (s.url.empty() ? "" : " " + s.url) + "}";
            return Marks{open, "{/" + s.kind + "}"};
        });
}

std::string MarkEntitiesAsHtml(const std::string& text, const Halyard::MessageEntities& entities) {
    return Mark(text, entities, EscapeHtml, HtmlMarks);
}

std::string PreviewPage(const std::vector<PreviewItem>& items, const std::vector<uint8_t>& thumbnail) {
    std::string picture;
    std::string type = PictureType(thumbnail);
    if (!type.empty())
        picture = "<img class=\"thumb\" alt=\"thumbnail\" src=\"data:" + type + ";base64," +
                  Halyard::Helpers::ToBase64(thumbnail) + "\">";
    else
        picture =
            fmt::format("<div class=\"thumb missing\">the icon ({} bytes) is not a JPEG or PNG picture</div>",
                        thumbnail.size());
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Brightwave post preview</title>\n"
        "<style>body{font-family:sans-serif;max-width:40em;margin:2em auto}"
        ".item{display:flex;gap:1em;margin-bottom:1.5em}.thumb{width:90px;height:90px;"
        "object-fit:cover;border-radius:8px;flex:none}.missing{background:#ddd;font-size:small}"
        ".name{font-weight:bold}.size{color:#666}.caption{margin-top:.5em}</style></head>\n"
        "<body><h1>Album preview (dry run, nothing was posted)</h1>\n";
    for (const auto& item : items) {
        page += "<div class=\"item\">" + picture + "<div><div class=\"name\">" +
                EscapeHtml(item.documentName) + "</div><div class=\"size\">" +
                fmt::format("{} bytes", item.size) + "</div><div class=\"caption\">" +
                MarkEntitiesAsHtml(item.caption, item.entities) + "</div></div></div>\n";
    }
    page += "</body></html>\n";
    return page;
}

} // namespace Brightwave
