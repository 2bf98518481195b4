#include "tests/e2e/session_check.h"

#include "tests/support/session_load.h"

#include <gtest/gtest.h>

namespace HalyardTest {

void ExpectSessionLoads(const std::filesystem::path& path, const std::string& apiHash) {
    if (auto problem = SessionLoadProblem(path, apiHash))
        ADD_FAILURE() << *problem;
}

} // namespace HalyardTest
