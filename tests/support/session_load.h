#pragma once
// Opening a session file the way the client does (locked, decrypted under the API hash, parsed),
// to show that the next run can load it.

#include "halyard/session/session.h"
#include "halyard/session/session_store.h"
#include "halyard/util/encoding.h"
#include "halyard/util/errors.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace HalyardTest {

// The reason the file does not load under the API hash (hexadecimal) as key, or none.
inline std::optional<std::string> SessionLoadProblem(const std::filesystem::path& path,
                                                     const std::string& apiHash) {
    if (!std::filesystem::exists(path))
        return "the session file " + path.string() + " is missing";
    try {
        auto key = Halyard::Helpers::DecodeHex(apiHash);
        // A run killed before its first save leaves an empty file, which loads as a new session.
        auto session =
            Halyard::Session::LoadOrCreate(std::make_unique<Halyard::SessionStore>(path.string()), key);
        for (auto& [dc, dcSession] : session->DCSessions)
            if (!dcSession->AuthKey.empty() && dcSession->AuthKey.size() != 256)
                return "DC session " + std::to_string(dc) + " holds a key of " +
                       std::to_string(dcSession->AuthKey.size()) + " bytes";
        session->Dispose();
    } catch (...) {
        return "the session file does not load: " + Halyard::DescribeException(std::current_exception());
    }
    return std::nullopt;
}

} // namespace HalyardTest
