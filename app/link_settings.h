#pragma once
// Addresses the announcement points to. Built-in values are neutral placeholders; a deployment
// sets the real ones through the environment. The icon's address has no placeholder: it is
// fetched, so an unset one must stop the run (RequireIconUrl).

#include <string>

namespace Brightwave {

struct LinkSettings {
    std::string appStoreUrl;
    std::string repositoryUrl;
    std::string extensionUrl;
    std::string patchedPostUrl;
    std::string profileUrlPrefix; // up to and including the final "/"

    static LinkSettings Defaults();
    static LinkSettings FromEnvironment();
};

} // namespace Brightwave
