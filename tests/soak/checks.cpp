#include "tests/soak/checks.h"

#include "halyard/crypto/hash.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace HalyardSoak {

std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
    auto digest = Halyard::Sha256::Hash({bytes});
    return fmt::format("{:02x}", fmt::join(digest, ""));
}

std::optional<std::string> AlbumProblem(const std::filesystem::path& channelRecord,
                                        const std::vector<Document>& documents, bool postSucceeded) {
    std::vector<nlohmann::json> albums;
    std::ifstream in(channelRecord);
    try {
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                albums.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception& e) {
        return std::string("the channel record does not parse: ") + e.what();
    }
    if (albums.size() > 1)
        return fmt::format("the album was posted {} times", albums.size());
    if (albums.empty()) {
        if (postSucceeded)
            return "sendMultiMedia succeeded but no album was posted";
        return std::nullopt;
    }
    const auto items = albums[0].value("items", nlohmann::json::array());
    if (!items.is_array() || items.size() != documents.size())
        return fmt::format("the album holds {} instead of {} items", items.dump(), documents.size());
    for (size_t i = 0; i < documents.size(); ++i) {
        const Document& d = documents[i];
        const auto& item = items[i];
        bool same = item.value("file_name", "") == d.name &&
                    item.value("size", int64_t{-1}) == int64_t(d.bytes.size()) &&
                    item.value("sha256", "") == Sha256Hex(d.bytes);
        if (!same)
            return fmt::format("album item {} is {}, not {} of {} bytes", i, item.dump(), d.name,
                               d.bytes.size());
    }
    return std::nullopt;
}

} // namespace HalyardSoak
