// MarkdownToEntities over arbitrary text: the result is valid UTF-8, every entity lies inside it
// and is not empty, and the final fitting step has nothing left to change.
#include "fuzz/support/fuzz_support.h"
#include "halyard/text/entity_schema.h"
#include "halyard/text/markdown.h"
#include "halyard/text/utf8.h"
#include "halyard/tl/schema/all.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

const TL::Dictionary<TL::User>& Users() {
    static const TL::Dictionary<TL::User> users = [] {
        TL::Dictionary<TL::User> map;
        for (int64_t id : {int64_t{1}, int64_t{42}, int64_t{1234567890123}}) {
            auto user = std::make_shared<TL::User>();
            user->id = id;
            user->access_hash = id * 7;
            map.Set(id, user);
        }
        return map;
    }();
    return users;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HalyardFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    HalyardFuzz::Input in(data, size);
    uint8_t flags = in.Byte();
    auto rest = in.Rest();
    std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    auto entities =
        Halyard::Markdown::MarkdownToEntities(nullptr, text, flags & 1, flags & 2 ? &Users() : nullptr);

    FUZZ_CHECK(Halyard::Text::IsValidUtf8(text));
    if (!entities)
        return 0;
    FUZZ_CHECK(!entities->empty());
    const int64_t length = Halyard::Text::Utf16Length(text);
    std::vector<std::pair<int32_t, int32_t>> spans;
    for (const auto& entity : *entities) {
        FUZZ_CHECK(entity != nullptr);
        auto span = Halyard::Text::SpanOf(*entity);
        FUZZ_CHECK(span.offset && span.length);
        FUZZ_CHECK(*span.offset >= 0);
        FUZZ_CHECK(*span.length > 0);
        FUZZ_CHECK(*span.offset + static_cast<int64_t>(*span.length) <= length);
        spans.emplace_back(*span.offset, *span.length);
    }
    std::string again = text;
    auto fitted = *entities;
    Halyard::HtmlText::FixUps(again, fitted);
    FUZZ_CHECK(again == text);
    FUZZ_CHECK(fitted.size() == spans.size());
    for (size_t i = 0; i < fitted.size(); ++i) {
        auto span = Halyard::Text::SpanOf(*fitted[i]);
        FUZZ_CHECK(*span.offset == spans[i].first && *span.length == spans[i].second);
    }
    return 0;
}
