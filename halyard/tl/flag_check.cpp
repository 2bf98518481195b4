#include "halyard/tl/flag_check.h"

#include "halyard/util/log.h"

#include <memory>

namespace TL {

namespace Detail {
#ifdef NDEBUG
std::atomic<bool> unflaggedFieldCheck{false};
#else
std::atomic<bool> unflaggedFieldCheck{true};
#endif
} // namespace Detail

namespace {

void LogUnflaggedField(const UnflaggedField& report) {
    Halyard::Logf(3, "{}.{} holds a value but bit 0x{:x} of {} is clear: the field is not sent",
                  report.Class->Name, report.Field, report.Bit, report.FlagsWord);
}

std::atomic<std::shared_ptr<const UnflaggedFieldHandler>>& Handler() {
    static std::atomic<std::shared_ptr<const UnflaggedFieldHandler>> handler{
        std::make_shared<const UnflaggedFieldHandler>(&LogUnflaggedField)};
    return handler;
}

} // namespace

void SetUnflaggedFieldCheck(bool enabled) {
    Detail::unflaggedFieldCheck.store(enabled, std::memory_order_relaxed);
}

void SetUnflaggedFieldHandler(UnflaggedFieldHandler handler) {
    Handler().store(std::make_shared<const UnflaggedFieldHandler>(
                        handler ? std::move(handler) : UnflaggedFieldHandler(&LogUnflaggedField)),
                    std::memory_order_release);
}

void ReportUnflaggedField(const ClassInfo& cls, std::string_view field, std::string_view flagsWord,
                          uint32_t bit) {
    auto handler = Handler().load(std::memory_order_acquire);
    (*handler)(UnflaggedField{&cls, field, flagsWord, bit});
}

} // namespace TL
