#pragma once
// DC options for tests.

#include "halyard/tl/schema/types.h"

#include <memory>
#include <string>
#include <vector>

namespace HalyardTest {

inline std::shared_ptr<TL::DcOption> MakeOption(int id, std::string ip, int port, uint32_t flags = 0,
                                                std::vector<uint8_t> secret = {}) {
    auto option = std::make_shared<TL::DcOption>();
    option->flags = static_cast<decltype(option->flags)>(flags);
    option->id = id;
    option->ip_address = std::move(ip);
    option->port = port;
    option->secret = std::move(secret);
    return option;
}

inline uint32_t FlagsOf(const TL::DcOption& option) {
    return static_cast<uint32_t>(option.flags);
}

} // namespace HalyardTest
