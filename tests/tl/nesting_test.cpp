// Requests nested in requests (invokeAfterMsg in invokeAfterMsg ...): refused cleanly however deep
// the input goes, as nested objects are.
#include "halyard/tl/serialization.h"
#include "halyard/util/errors.h"
#include "tests/tl/tl_test_support.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t InvokeAfterMsgCtor = 0xcb9f372d;
constexpr uint32_t PingCtor = 0x7abe77ec;

TEST(Nesting, RequestsNestedWithoutEndFailCleanly) {
    TL::Writer w;
    for (int i = 0; i < 300000; ++i) {
        w.WriteUInt32(InvokeAfterMsgCtor);
        w.WriteInt64(i);
    }
    w.WriteUInt32(PingCtor);
    w.WriteInt64(1);
    auto wire = w.Take();
    TL::Reader reader(wire);
    EXPECT_THROW(TL::Serialization::ReadTLRequest(reader), Halyard::HalyardException);

    auto shallow = TLTest::Words({InvokeAfterMsgCtor, 5, 0, InvokeAfterMsgCtor, 6, 0, PingCtor, 1, 0});
    TL::Reader again(shallow);
    auto request = TL::Serialization::ReadTLRequest(again);
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(again.AtEnd());
}

} // namespace
