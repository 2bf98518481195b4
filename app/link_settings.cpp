#include "app/link_settings.h"

#include "app/environment.h"

namespace Brightwave {

LinkSettings LinkSettings::Defaults() {
    return LinkSettings{
        "https://example.com/app-store/tunewell",
        "https://example.com/repository/brightwave",
        "https://example.com/repository/open-tunewell-safari-extension",
        "https://example.com/channel/patched-build",
        "https://example.com/users/",
    };
}

LinkSettings LinkSettings::FromEnvironment() {
    LinkSettings d = Defaults();
    return LinkSettings{
        GetEnvOr("BRIGHTWAVE_APP_STORE_URL", d.appStoreUrl),
        GetEnvOr("BRIGHTWAVE_REPOSITORY_URL", d.repositoryUrl),
        GetEnvOr("BRIGHTWAVE_EXTENSION_URL", d.extensionUrl),
        GetEnvOr("BRIGHTWAVE_PATCHED_POST_URL", d.patchedPostUrl),
        GetEnvOr("BRIGHTWAVE_PROFILE_URL_PREFIX", d.profileUrlPrefix),
    };
}

} // namespace Brightwave
