#include "app/caption.h"

#include "app/environment.h"

namespace Brightwave {

namespace {

bool IsHandleChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

CaptionInputs CaptionInputs::FromEnvironment() {
    CaptionInputs inputs;
    inputs.changelog = GetEnv("CHANGELOG");
    inputs.tunewellVersion = GetEnv("TUNEWELL_VERSION");
    inputs.brightwaveVersion = GetEnv("BRIGHTWAVE_VERSION");
    return inputs;
}

std::vector<HandleMatch> GitHubUsername(std::string_view text) {
    std::vector<HandleMatch> matches;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '@') {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && IsHandleChar(text[end]))
            ++end;
        if (end == i + 1) {
            ++i;
            continue;
        }
        matches.push_back({i, end - i, text.substr(i + 1, end - i - 1)});
        i = end;
    }
    return matches;
}

std::string TransformChangelog(std::string_view changelog, const LinkSettings& links) {
    std::string bulleted;
    bulleted.reserve(changelog.size() + changelog.size() / 8);
    for (char c : changelog) {
        if (c == '*')
            bulleted += "\u2022";
        else
            bulleted.push_back(c);
    }
    std::string out;
    out.reserve(bulleted.size() + 64);
    size_t copied = 0;
    for (const auto& m : GitHubUsername(bulleted)) {
        out.append(bulleted, copied, m.position - copied);
        out += "[@";
        out += m.handle;
        out += "](";
        out += links.profileUrlPrefix;
        out += m.handle;
        out += ")";
        copied = m.position + m.length;
    }
    out.append(bulleted, copied);
    return out;
}

std::string ComposeFirstCaption(const CaptionInputs& in, const LinkSettings& links) {
    std::string text;
    text += "- updated [tunewell](" + links.appStoreUrl + ") to v" + in.tunewellVersion.value_or("") + "\n";
    text += "\u2014 one of the most popular music streaming services!\n";
    const std::string brightwave = in.brightwaveVersion.value_or("");
    if (in.changelog)
        text += "- updated: [Brightwave](" + links.repositoryUrl + ") v" + brightwave + "\n";
    else
        text += "- [Brightwave](" + links.repositoryUrl + ") v" + brightwave + " included\n";
    text += "- [OpenTunewellSafariExtension](" + links.extensionUrl + ") included\n\n";
    if (in.changelog) {
        // Appended piece by piece: g++ 12 misreports `"literal" + std::string` here (-Wrestrict).
        text += '*';
        text += TransformChangelog(*in.changelog, links);
        text += "*\n";
    }
    text += "@DeckhandIPAs";
    return text;
}

std::string ComposeSecondCaption(const LinkSettings& links) {
    return "\u2022 [Patched](" + links.patchedPostUrl + ")";
}

} // namespace Brightwave
