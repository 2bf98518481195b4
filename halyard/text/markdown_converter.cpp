#include "halyard/text/markdown_converter.h"

#include "halyard/text/utf8.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace Halyard::Text {

namespace {

constexpr size_t None = static_cast<size_t>(-1);

// Bytes that may start a markup rule; all others are copied in runs. Inside code only the rules that
// apply at any depth remain.
constexpr std::array<bool, 256> MarkerTable(bool inCode) {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("\r\\`\n"))
        table[c] = true;
    if (!inCode)
        for (unsigned char c : std::string_view("!*~_|[]>"))
            table[c] = true;
    return table;
}

constexpr auto Markers = MarkerTable(false);
constexpr auto CodeMarkers = MarkerTable(true);

// The editing model is "remove characters at the position, keep or skip the rest": everything before
// the position is final. So the output grows at its end only and the input is read once, with a
// UTF-16 counter standing in for the position; entity deletions leave tombstones instead of shifting
// the list, and the open entities sit on a stack, so every step is amortised constant time.
class Converter {
public:
    Converter(std::string_view input, bool premium, const UserLookup& users)
        : in_(input), premium_(premium), users_(users) {
        out_.reserve(input.size());
    }

    void Run(std::string& text, const EntitySink& sink) {
        const size_t n = in_.size();
        while (i_ < n) {
            const auto c = static_cast<unsigned char>(in_[i_]);
            if (!(depth_ != 0 ? CodeMarkers : Markers)[c]) {
                CopyRun();
                continue;
            }
            switch (c) {
            case '\r':
                ++i_;
                break;
            case '\\':
                ++i_;
                if (i_ < n)
                    CopyCodePoint();
                break;
            case '`':
                Backquote();
                break;
            case '\n':
                LineFeed();
                break;
            case '!':
                if (Next() == '[')
                    ++i_;
                else
                    CopyAscii();
                break;
            case '*':
                ++i_;
                Toggle(EntityKind::Bold);
                break;
            case '~':
                ++i_;
                Toggle(EntityKind::Strike);
                break;
            case '_':
                if (Next() == '_') {
                    i_ += 2;
                    Toggle(EntityKind::Underline);
                } else {
                    ++i_;
                    Toggle(EntityKind::Italic);
                }
                break;
            case '|':
                if (Next() == '|') {
                    i_ += 2;
                    Toggle(EntityKind::Spoiler);
                } else {
                    CopyAscii();
                }
                break;
            case '[':
                ++i_;
                AddOpen(EntityKind::TextUrl);
                break;
            case ']':
                CloseBracket();
                break;
            case '>':
                if (out_.empty() || out_.back() == '\n') {
                    ++i_;
                    if (quote_ == None)
                        quote_ = AddOpen(EntityKind::Blockquote);
                } else {
                    CopyAscii();
                }
                break;
            }
        }
        if (quote_ != None)
            CloseQuote();

        // Markers never closed would leave entities of length -1 that the server refuses, failing
        // the whole message; they are dropped, which leaves well-formed input untouched.
        const int64_t length = TrimEndWhiteSpace(out_, pos_);
        for (const Work& w : list_) {
            if (w.dead || w.length == -1)
                continue;
            const int64_t fitted = FitLength(w.offset, w.length, length);
            if (fitted <= 0)
                continue;
            EntityView view;
            view.kind = w.kind;
            view.offset = w.offset;
            view.length = static_cast<int32_t>(fitted);
            view.text = std::string_view(strings_).substr(w.textBegin, w.textLength);
            view.first = w.first;
            view.second = w.second;
            view.collapsed = w.collapsed;
            sink(view);
        }
        text = std::move(out_);
    }

private:
    char Next() const { return i_ + 1 < in_.size() ? in_[i_ + 1] : '\0'; }

    void CopyAscii() {
        out_.push_back(in_[i_++]);
        ++pos_;
    }

    void CopyCodePoint() {
        const size_t len = SequenceLength(static_cast<unsigned char>(in_[i_]));
        out_.append(in_, i_, len);
        pos_ += len == 4 ? 2 : 1;
        i_ += len;
    }

    void CopyRun() {
        const auto& markers = depth_ != 0 ? CodeMarkers : Markers;
        size_t j = i_;
        int64_t units = 0;
        while (j < in_.size()) {
            const auto b = static_cast<unsigned char>(in_[j]);
            if (markers[b])
                break;
            units += Utf16UnitsOfByte(b);
            ++j;
        }
        out_.append(in_, i_, j - i_);
        pos_ += static_cast<int32_t>(units);
        i_ = j;
    }

    size_t AddOpen(EntityKind kind) {
        Work& w = list_.emplace_back();
        w.kind = kind;
        w.offset = pos_;
        open_.push_back(list_.size() - 1);
        return list_.size() - 1;
    }

    // The most recently created entity that is still open. Entries closed out of order (a block
    // quote) are discarded lazily.
    size_t LastOpen() {
        while (!open_.empty() && list_[open_.back()].length != -1)
            open_.pop_back();
        return open_.empty() ? None : open_.back();
    }

    // Only the top of the open stack is ever deleted, and it is popped first, so no stack entry can
    // refer to a slot released here.
    void Delete(size_t index) {
        list_[index].dead = true;
        while (!list_.empty() && list_.back().dead)
            list_.pop_back();
    }

    // Returns whether an entity was opened.
    bool Toggle(EntityKind kind) {
        const size_t top = LastOpen();
        if (top != None && list_[top].kind == kind) {
            open_.pop_back();
            if (list_[top].offset == pos_)
                Delete(top);
            else
                list_[top].length = pos_ - list_[top].offset;
            return false;
        }
        AddOpen(kind);
        return true;
    }

    void Backquote() {
        const size_t n = in_.size();
        if (i_ + 2 < n && in_[i_ + 1] == '`' && in_[i_ + 2] == '`') {
            const size_t top = LastOpen();
            if (top != None && list_[top].kind == EntityKind::Pre) {
                open_.pop_back();
                list_[top].length = pos_ - list_[top].offset;
                i_ += 3;
                --depth_;
                return;
            }
            size_t j = i_ + 3;
            while (j < n && !IsWhiteSpace(DecodeAt(in_, j)))
                j += SequenceLength(static_cast<unsigned char>(in_[j]));
            const size_t pre = AddOpen(EntityKind::Pre);
            list_[pre].textBegin = static_cast<uint32_t>(strings_.size());
            list_[pre].textLength = static_cast<uint32_t>(j - (i_ + 3));
            strings_.append(in_, i_ + 3, j - (i_ + 3));
            i_ = j;
            if (i_ < n && in_[i_] == '\n')
                ++i_;
            ++depth_;
            return;
        }
        ++i_;
        depth_ += Toggle(EntityKind::Code) ? 1 : -1;
    }

    void LineFeed() {
        if (quote_ != None && Next() != '>')
            CloseQuote();
        CopyAscii();
    }

    void CloseQuote() {
        if (!list_.empty()) {
            const size_t last = list_.size() - 1;
            Work& e = list_[last];
            if (e.kind == EntityKind::Spoiler && e.length == -1 && e.offset == pos_) {
                // Being the newest entity and open, it is the top of the open stack.
                if (LastOpen() == last)
                    open_.pop_back();
                Delete(last);
                list_[quote_].collapsed = true;
            }
        }
        list_[quote_].length = pos_ - list_[quote_].offset;
        quote_ = None;
    }

    void CloseBracket() {
        const size_t n = in_.size();
        if (i_ + 2 < n && in_[i_ + 1] == '(') {
            const size_t top = LastOpen();
            if (top != None && list_[top].kind == EntityKind::TextUrl) {
                open_.pop_back();
                list_[top].length = pos_ - list_[top].offset;
                const size_t begin = strings_.size();
                size_t j = i_ + 2;
                while (j < n) {
                    const char ch = in_[j++];
                    if (ch == '\\') {
                        if (j < n)
                            strings_.push_back(in_[j++]);
                    } else if (ch == ')') {
                        break;
                    } else {
                        strings_.push_back(ch);
                    }
                }
                i_ = j;
                ResolveLink(top, begin);
                return;
            }
        }
        CopyAscii();
    }

    // The address has just been appended to strings_ from `begin`; only a text link keeps it.
    void ResolveLink(size_t index, size_t begin) {
        constexpr std::string_view userPrefix = "tg://user?id=";
        Work& link = list_[index];
        const std::string_view a = std::string_view(strings_).substr(begin);
        if (a.starts_with(userPrefix) && users_) {
            if (auto id = ParseLenientInt64(a.substr(userPrefix.size()))) {
                if (auto user = users_(*id)) {
                    link.kind = EntityKind::MentionName;
                    link.first = user->id;
                    link.second = user->accessHash;
                    strings_.resize(begin);
                    return;
                }
            }
        }
        if (a.starts_with("tg://emoji?id=") || a.starts_with("emoji?id=")) {
            if (auto document = ParseLenientInt64(a.substr(a.find('=') + 1))) {
                if (premium_) {
                    link.kind = EntityKind::CustomEmoji;
                    link.first = *document;
                } else {
                    Delete(index);
                }
                strings_.resize(begin);
                return;
            }
        }
        link.textBegin = static_cast<uint32_t>(begin);
        link.textLength = static_cast<uint32_t>(a.size());
    }

    std::string_view in_;
    size_t i_ = 0;
    std::string out_;
    int32_t pos_ = 0; // UTF-16 length of out_
    // The working list is kept small (texts live in one shared buffer), since a long changelog
    // yields an entity every few dozen bytes.
    struct Work {
        int32_t offset = 0;
        int32_t length = -1;
        uint32_t textBegin = 0; // language or url, in strings_
        uint32_t textLength = 0;
        int64_t first = 0;  // user id or document id
        int64_t second = 0; // access hash
        EntityKind kind = EntityKind::Bold;
        bool collapsed = false;
        bool dead = false; // deleted, awaiting removal from the end of the list
    };

    std::vector<Work> list_;
    std::string strings_;
    std::vector<size_t> open_;
    int depth_ = 0;
    size_t quote_ = None;
    bool premium_;
    const UserLookup& users_;
};

} // namespace

void ConvertMarkdown(std::string& text, bool premium, const UserLookup& users, const EntitySink& sink) {
    // Every UTF-16 unit of the (sanitised) text comes from at least one input byte.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("Markdown text too long for message entities");
    if (IsValidUtf8(text)) {
        Converter(text, premium, users).Run(text, sink);
    } else {
        const std::string sanitized = SanitizeUtf8(text);
        Converter(sanitized, premium, users).Run(text, sink);
    }
}

std::vector<Entity> ConvertMarkdown(std::string& text, bool premium, const UserLookup& users) {
    std::vector<Entity> entities;
    ConvertMarkdown(text, premium, users, [&](const EntityView& v) {
        Entity& e = entities.emplace_back();
        e.kind = v.kind;
        e.offset = v.offset;
        e.length = v.length;
        e.collapsed = v.collapsed;
        switch (v.kind) {
        case EntityKind::Pre:
            e.language = v.text;
            break;
        case EntityKind::TextUrl:
            e.url = v.text;
            break;
        case EntityKind::MentionName:
            e.userId = v.first;
            e.accessHash = v.second;
            break;
        case EntityKind::CustomEmoji:
            e.documentId = v.first;
            break;
        default:
            break;
        }
    });
    return entities;
}

} // namespace Halyard::Text
