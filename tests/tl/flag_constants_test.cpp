// The named bits of the flags words, and the report of an optional field that holds a value while
// its bit is clear (the writer leaves such a field out).
#include "halyard/tl/flag_check.h"
#include "halyard/tl/reader.h"
#include "halyard/tl/schema/all.h"
#include "tests/support/log_lines.h"
#include "tests/tl/tl_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <type_traits>

using namespace TL;

static_assert(InputMediaUploadedDocument::Flags::has_thumb == 0x4);
static_assert(InputMediaUploadedDocument::Flags::force_file == 0x10);
static_assert(Message::Flags2::has_effect == 0x4);
static_assert(Methods::Messages_SendMedia::Flags::has_reply_to == 0x1);
// The schema's own flag has_url keeps its name; the bit of the field url takes the underscore.
static_assert(Messages_BotCallbackAnswer::Flags::has_url == 0x8);
static_assert(Messages_BotCallbackAnswer::Flags::has_url_ == 0x4);

namespace {

struct Case {
    const char* className;
    const char* field;
    const char* word;
    uint32_t bit; // the named constant
    // The object with the field holding a value and its flags word set to `bits`.
    std::function<ObjectPtr(uint32_t bits)> make;
    // Whether the field came back from these bytes.
    std::function<bool(std::span<const uint8_t>)> readsBack;
};

template <typename T, typename F>
Case Optional(const char* field, const char* word, uint32_t bit, uint32_t T::*flags, F T::*member,
              std::type_identity_t<F> value) {
    return {T::Info.Name,
            field,
            word,
            bit,
            [=](uint32_t bits) {
                auto o = std::make_shared<T>();
                (*o).*flags = bits;
                (*o).*member = value;
                return ObjectPtr(o);
            },
            [=](std::span<const uint8_t> bytes) {
                Reader reader(bytes);
                EXPECT_EQ(reader.ReadUInt32(), T::CONSTRUCTOR);
                auto o = T::ReadTL(reader);
                if constexpr (requires { value == nullptr; })
                    return (*o).*member != nullptr;
                else if constexpr (requires { value.at(0) == nullptr; }) // objects read back are new ones
                    return ((*o).*member).size() == value.size();
                else
                    return (*o).*member == value;
            }};
}

std::vector<Case> Cases() {
    auto file = std::make_shared<InputFile>();
    file->id = 7;
    file->parts = 1;
    file->name = "thumb.jpg";
    auto reply = std::make_shared<InputReplyToMessage>();
    reply->reply_to_msg_id = 12;
    auto sticker = std::make_shared<InputDocument>();
    sticker->id = 3;
    Int128 nonce;
    nonce[5] = 9;
    using D = InputMediaUploadedDocument;
    return {
        Optional<D>("thumb", "flags", D::Flags::has_thumb, &D::flags, &D::thumb, file),
        Optional<D>("stickers", "flags", D::Flags::has_stickers, &D::flags, &D::stickers, {sticker}),
        Optional<D>("ttl_seconds", "flags", D::Flags::has_ttl_seconds, &D::flags, &D::ttl_seconds, 30),
        Optional<InputMediaDocument>("query", "flags", InputMediaDocument::Flags::has_query,
                                     &InputMediaDocument::flags, &InputMediaDocument::query,
                                     std::string("emoji")),
        Optional<Message>("grouped_id", "flags", Message::Flags::has_grouped_id, &Message::flags,
                          &Message::grouped_id, int64_t{77}),
        Optional<Message>("edit_date", "flags", Message::Flags::has_edit_date, &Message::flags,
                          &Message::edit_date, FromUnixSeconds(1700000000)),
        Optional<Message>("effect", "flags2", Message::Flags2::has_effect, &Message::flags2, &Message::effect,
                          int64_t{5}),
        Optional<UserProfilePhoto>("stripped_thumb", "flags", UserProfilePhoto::Flags::has_stripped_thumb,
                                   &UserProfilePhoto::flags, &UserProfilePhoto::stripped_thumb,
                                   Bytes{1, 2, 3}),
        Optional<InputChatUploadedPhoto>(
            "video_start_ts", "flags", InputChatUploadedPhoto::Flags::has_video_start_ts,
            &InputChatUploadedPhoto::flags, &InputChatUploadedPhoto::video_start_ts, 1.5),
        Optional<MessageActionTopicEdit>("closed", "flags", MessageActionTopicEdit::Flags::has_closed,
                                         &MessageActionTopicEdit::flags, &MessageActionTopicEdit::closed,
                                         true),
        Optional<Methods::Messages_SendMedia>(
            "reply_to", "flags", Methods::Messages_SendMedia::Flags::has_reply_to,
            &Methods::Messages_SendMedia::flags, &Methods::Messages_SendMedia::reply_to,
            std::shared_ptr<InputReplyTo>(reply)),
        Optional<Messages_BotCallbackAnswer>(
            "url", "flags", Messages_BotCallbackAnswer::Flags::has_url_, &Messages_BotCallbackAnswer::flags,
            &Messages_BotCallbackAnswer::url, std::string("https://example.org")),
    };
}

// Turns the check on and records the reports; restores the defaults afterwards.
struct FlagCheckFixture : ::testing::Test {
    bool before = UnflaggedFieldCheck();
    std::vector<UnflaggedField> reports;
    std::vector<std::string> fields; // the report's views, kept past the report

    void SetUp() override {
        SetUnflaggedFieldCheck(true);
        SetUnflaggedFieldHandler([this](const UnflaggedField& report) {
            reports.push_back(report);
            fields.emplace_back(report.Field);
        });
    }
    void TearDown() override {
        SetUnflaggedFieldHandler({});
        SetUnflaggedFieldCheck(before);
    }
};

} // namespace

TEST_F(FlagCheckFixture, NamedBitsAreTheBitsTheWireUsesAndAClearBitIsReported) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(std::string(c.className) + "." + c.field);
        reports.clear();
        auto flagged = TLTest::Bytes(*c.make(c.bit));
        EXPECT_TRUE(c.readsBack(flagged));
        EXPECT_TRUE(reports.empty());

        auto unflagged = TLTest::Bytes(*c.make(0));
        EXPECT_FALSE(c.readsBack(unflagged)); // the field is left out
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_STREQ(reports[0].Class->Name, c.className);
        EXPECT_EQ(fields.back(), c.field);
        EXPECT_EQ(reports[0].FlagsWord, c.word);
        EXPECT_EQ(reports[0].Bit, c.bit);
    }
}

TEST_F(FlagCheckFixture, UnsetFieldsAndAFalseBoolAreNotReported) {
    TLTest::Bytes(InputMediaUploadedDocument());
    TLTest::Bytes(Message());
    MessageActionTopicEdit edit;
    edit.closed = false; // cannot be told from an unset Bool
    TLTest::Bytes(edit);
    // A switch (flags.N?true) has no field to forget.
    InputMediaUploadedDocument document;
    document.flags = InputMediaUploadedDocument::Flags::force_file;
    TLTest::Bytes(document);
    EXPECT_TRUE(reports.empty());
}

TEST_F(FlagCheckFixture, CheckTurnedOffReportsNothing) {
    SetUnflaggedFieldCheck(false);
    for (const auto& c : Cases())
        TLTest::Bytes(*c.make(0));
    EXPECT_TRUE(reports.empty());
}

TEST_F(FlagCheckFixture, DefaultHandlerWritesAWarning) {
    SetUnflaggedFieldHandler({});
    HalyardTest::LogLines log;
    InputMediaUploadedDocument document;
    document.thumb = std::make_shared<InputFile>();
    TLTest::Bytes(document);
    EXPECT_EQ(log.Count(3,
                        "InputMediaUploadedDocument.thumb holds a value but bit 0x4 of flags is clear: the "
                        "field is not sent"),
              1);
}

TEST(FlagCheckDefault, OnInDebugBuildsOnly) {
#ifdef NDEBUG
    EXPECT_FALSE(UnflaggedFieldCheck());
#else
    EXPECT_TRUE(UnflaggedFieldCheck());
#endif
}
