#pragma once
// The Markdown texts of the album's two captions.

#include "app/link_settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Brightwave {

struct CaptionInputs {
    std::optional<std::string> changelog;
    std::optional<std::string> tunewellVersion;
    std::optional<std::string> brightwaveVersion;

    // Reads CHANGELOG, TUNEWELL_VERSION and BRIGHTWAVE_VERSION, in that order.
    static CaptionInputs FromEnvironment();
};

// One match of the handle pattern "@([a-zA-Z0-9_-]+)": where it starts in the text, its length
// with the "@", and the handle without it.
struct HandleMatch {
    size_t position;
    size_t length;
    std::string_view handle;
};

// Every non-overlapping match of "@([a-zA-Z0-9_-]+)", left to right, greedy. A hand-written scan
// rather than std::regex: it is linear and cannot exhaust the stack on a long changelog.
std::vector<HandleMatch> GitHubUsername(std::string_view text);

// "*" becomes "•", then every handle becomes a link to its profile.
std::string TransformChangelog(std::string_view changelog, const LinkSettings& links);

std::string ComposeFirstCaption(const CaptionInputs& inputs, const LinkSettings& links);
std::string ComposeSecondCaption(const LinkSettings& links);

} // namespace Brightwave
