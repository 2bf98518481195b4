#pragma once
// Opening the announcer's session file the way the client does, to show that it loads.

#include <filesystem>
#include <string>

namespace HalyardTest {

// Fails the current test unless the file locks and loads under the API hash (hexadecimal) as key.
void ExpectSessionLoads(const std::filesystem::path& path, const std::string& apiHash);

} // namespace HalyardTest
