#pragma once
// Where a test finds the repository, the build tree and the shared schema folder.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace HalyardTest {

inline std::filesystem::path SourceDir() {
    const char* env = std::getenv("HALYARD_SOURCE_DIR");
    return env ? env : HALYARD_SOURCE_DIR;
}

inline std::filesystem::path BinaryDir() {
    const char* env = std::getenv("HALYARD_BINARY_DIR");
    return env ? env : HALYARD_BINARY_DIR;
}

// The published schema texts beside the repository; may be absent.
inline std::filesystem::path SchemaDir() {
    return SourceDir() / ".." / "shared" / "schema";
}

} // namespace HalyardTest
