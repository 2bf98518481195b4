#include "tests/e2e/session_check.h"

#include "halyard/session/session.h"
#include "halyard/session/session_store.h"
#include "halyard/util/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace HalyardTest {

void ExpectSessionLoads(const std::filesystem::path& path, const std::string& apiHash) {
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::vector<uint8_t> key;
    for (size_t i = 0; i + 1 < apiHash.size(); i += 2)
        key.push_back(static_cast<uint8_t>(std::stoi(apiHash.substr(i, 2), nullptr, 16)));
    try {
        // A run killed before its first save leaves an empty file, which loads as a new session.
        auto session =
            Halyard::Session::LoadOrCreate(std::make_unique<Halyard::SessionStore>(path.string()), key);
        session->Dispose();
    } catch (...) {
        ADD_FAILURE() << "the session file does not load: "
                      << Halyard::DescribeException(std::current_exception());
    }
}

} // namespace HalyardTest
