#pragma once
// The announcer's run: sign in, compose the captions, fetch the icon, upload the icon and both
// packages, post them as one album.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace Brightwave {

// The client's configuration: exactly "api_id", "api_hash" and "bot_token" come from the
// environment; every other key is left to the client's defaults.
std::optional<std::string> AnnouncerConfig(const std::string& key);

// "Brightwave-" + version + ".ipa", or "-patched.ipa" for the patched build.
std::string PackageFileName(const std::optional<std::string>& tunewellVersion, bool patched);

// The whole run; any failure ends it with that failure, and nothing is posted unless every step
// before the final request succeeded.
boost::asio::awaitable<void> RunAnnouncer(boost::asio::any_io_executor executor);

} // namespace Brightwave
