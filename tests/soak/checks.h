#pragma once
// The album a soak run must leave behind in the data centre's channel record: at most once, and
// whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace HalyardSoak {

struct Document {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Reads channel.jsonl (one posted album per line); the reason the record is wrong for an album
// of `documents`, or none. postSucceeded: the client was told the album was posted.
std::optional<std::string> AlbumProblem(const std::filesystem::path& channelRecord,
                                        const std::vector<Document>& documents, bool postSucceeded);

std::string Sha256Hex(const std::vector<uint8_t>& bytes);

} // namespace HalyardSoak
