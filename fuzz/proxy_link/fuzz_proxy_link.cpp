// MTProxy links and "server_address" texts over arbitrary input: only the documented failures may
// escape, and a parsed link always carries a 16-byte key, padded whenever it is fake-TLS.
#include "fuzz/support/fuzz_support.h"
#include "halyard/client/wire_format.h"
#include "halyard/util/errors.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HalyardFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    HalyardFuzz::Input in(data, size);
    uint8_t mode = in.Byte();
    auto rest = in.Rest();
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (mode & 1) {
        try {
            auto address = Halyard::Wire::ParseServerAddress(text);
            FUZZ_CHECK(address.dcId >= 0 && address.dcId <= 9);
            (void)Halyard::Wire::EndpointText(address.address, address.port);
        } catch (const Halyard::FormatError&) {
        }
        return 0;
    }
    try {
        auto link = Halyard::Wire::ParseProxyUrl(text);
        FUZZ_CHECK(link.key.size() == 16);
        FUZZ_CHECK(link.tlsDomain.empty() || link.padded);
    } catch (const std::out_of_range&) {     // no query
    } catch (const std::overflow_error&) {   // port beyond int
    } catch (const std::invalid_argument&) { // FormatError: bad port or secret text; unknown secret kind
    }
    return 0;
}
