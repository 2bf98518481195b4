// Object reads over arbitrary bytes: boxed, bare (the number taken from the input), requests and
// container bodies. Only the readers' documented failures may escape, and whatever reads must
// write back to bytes that read again to the same bytes.
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/tl_dictionary.h"
#include "halyard/tl/msg_container.h"
#include "halyard/tl/serialization.h"
#include "halyard/util/errors.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

std::vector<uint8_t> Written(const TL::IObject& object) {
    TL::Writer writer;
    object.WriteTL(writer);
    return writer.Take();
}

// write(read(x)) is a fixed point: reading it back succeeds, consumes it all and writes the same.
// Requests are read back as requests: a few numbers name both a request and a constructor.
void CheckRoundTrip(const TL::ObjectPtr& object, bool request = false) {
    if (!object)
        return;
    (void)object->ToString();
    auto first = Written(*object);
    TL::Reader again(first);
    TL::ObjectPtr reread =
        request ? TL::Serialization::ReadTLRequestOrObject(again) : TL::Serialization::ReadTLObject(again);
    FUZZ_CHECK(again.AtEnd());
    FUZZ_CHECK(reread != nullptr);
    FUZZ_CHECK(&reread->GetClassInfo() == &object->GetClassInfo());
    FUZZ_CHECK(Written(*reread) == first);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HalyardFuzz::SilenceLog();
    HalyardFuzz::WriteTLDictionaryIfAsked();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    HalyardFuzz::Input in(data, size);
    uint8_t mode = in.Byte();
    TL::Reader reader(in.Rest());
    try {
        switch (mode % 4) {
        case 0:
            CheckRoundTrip(TL::Serialization::ReadTLObject(reader));
            break;
        case 1: {
            uint32_t ctor = reader.ReadUInt32();
            auto object = TL::Serialization::ReadTLObject(reader, ctor);
            CheckRoundTrip(object);
            break;
        }
        case 2:
            CheckRoundTrip(TL::Serialization::ReadTLRequestOrObject(reader), true);
            break;
        default: {
            auto messages = TL::Serialization::ReadTLMessages(reader);
            for (const auto& m : messages)
                CheckRoundTrip(m.body);
            CheckRoundTrip(std::make_shared<TL::MsgContainer>(std::move(messages)));
            break;
        }
        }
    } catch (const Halyard::HalyardException&) {
    } catch (const Halyard::EndOfStreamError&) {
    } catch (const Halyard::InvalidCastError&) {
    } catch (const Halyard::NotImplementedError&) {
    } catch (const Halyard::FormatError&) { // gzip-packed payloads
    }
    return 0;
}
