#pragma once
// What a soak run must leave behind: the album in the data centre's channel record at most once
// and whole, and a session file the next run can load.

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

// Opens the session file as the next run would (locked, decrypted under the API hash, parsed);
// the reason it does not load, or none.
std::optional<std::string> SessionProblem(const std::filesystem::path& path, const std::string& apiHash);

std::string Sha256Hex(const std::vector<uint8_t>& bytes);

} // namespace HalyardSoak
