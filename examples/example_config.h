#pragma once
// The examples' configuration callback: the client asks for a key ("api_id") and gets the value
// of the environment variable EXAMPLE_<KEY> (EXAMPLE_API_ID); a key without a variable gets the
// library's default.

#include "halyard/client/config.h"
#include "halyard/util/log.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

namespace Example {

inline Halyard::ConfigCallback ConfigFromEnvironment() {
    return [](const std::string& key) -> std::optional<std::string> {
        std::string variable = "EXAMPLE_";
        for (char c : key)
            variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (const char* value = std::getenv(variable.c_str()))
            return value;
        return std::nullopt;
    };
}

// Warnings and errors only, unless HALYARD_LOG_LEVEL asks for more.
inline void QuietLog() {
    if (std::getenv("HALYARD_LOG_LEVEL") == nullptr)
        Halyard::SetLogLevel(3);
}

} // namespace Example
