#include "halyard/tl/invoker.h"
#include "halyard/tl/writer.h"
#include "halyard/util/errors.h"
#include "tests/support/run_async.h"

#include <gtest/gtest.h>

namespace {

// A request of the test's own, so the invocation path is checked without the generated classes.
class ProbeRequest final : public TL::IMethod<bool> {
public:
    static constexpr uint32_t CONSTRUCTOR = 0x11223344;
    static constexpr TL::ClassInfo Info{"ProbeRequest", CONSTRUCTOR, nullptr, false, TL::NullCtor};
    void WriteTL(TL::Writer& w) const override { w.WriteUInt32(CONSTRUCTOR); }
    const TL::ClassInfo& GetClassInfo() const override { return Info; }
};

class RecordingInvoker final : public TL::IInvoker {
public:
    std::vector<TL::MethodPtr> sent;
    std::vector<bool> bare;
    TL::Value answer;
    boost::asio::awaitable<TL::Value> Invoke(TL::MethodPtr request) override {
        sent.push_back(request);
        bare.push_back(false);
        co_return answer;
    }
    boost::asio::awaitable<TL::Value> InvokeBare(TL::MethodPtr request) override {
        sent.push_back(request);
        bare.push_back(true);
        co_return answer;
    }
};

TEST(Invoker, TypedAnswerAndWrongKind) {
    RecordingInvoker invoker;
    invoker.answer = true;
    auto request = std::make_shared<ProbeRequest>();
    EXPECT_TRUE(HalyardTest::RunAsync(TL::InvokeAs<bool>(invoker, request)));
    ASSERT_EQ(invoker.sent.size(), 1u);
    EXPECT_EQ(invoker.sent[0], request);
    EXPECT_FALSE(invoker.bare[0]);
    EXPECT_EQ(request->ResultType().Kind, TL::TypeKind::Bool);

    invoker.answer = int64_t{5};
    EXPECT_THROW(HalyardTest::RunAsync(TL::InvokeBareAs<bool>(invoker, request)), Halyard::InvalidCastError);
    EXPECT_TRUE(invoker.bare[1]);
}

} // namespace
