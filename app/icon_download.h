#pragma once
// The icon's HTTPS GET: certificate chain and host name verified against the system's trust store
// (or SSL_CERT_FILE / SSL_CERT_DIR, which OpenSSL honours) on every hop of a redirect, and the body
// fitted to the thumbnail limits.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Brightwave {

struct HttpsUrl {
    std::string host;   // without brackets for IPv6 literals
    std::string port;   // "443" unless given
    std::string target; // path and query, at least "/"
    std::string hostHeader;
};

// Parses an absolute https:// address; throws std::invalid_argument for anything else.
HttpsUrl ParseHttpsUrl(const std::string& url);

// Resolves a Location header against the address that answered with it.
std::string ResolveRedirect(const HttpsUrl& base, const std::string& location);

// A failed icon step; the message is the whole line for the user ("Could not download the icon from
// https://...: connection refused").
class IconError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct IconDownload {
    int status = 0;
    std::vector<uint8_t> body; // fitted to the thumbnail limits where it is a JPEG
};

// The largest icon body accepted; a picture is far smaller, and the cap keeps a hostile or broken
// server from filling memory.
inline constexpr uint64_t kMaxIconBytes = 16ull << 20;
inline constexpr int kMaxIconRedirects = 5;
// The default bound of the whole download (BRIGHTWAVE_ICON_TIMEOUT): a picture of a few hundred
// kilobytes takes a second or two, the largest accepted body well under a minute on a slow link.
inline constexpr std::chrono::seconds kDefaultIconTimeout{60};

// Downloads the whole body, following up to kMaxIconRedirects redirects to https:// addresses, and
// fits it to the thumbnail limits. The final status is returned, not judged: the caller uses
// whatever arrives. Every failure is an IconError, a download that takes longer than `timeout`
// (every redirect included) too.
boost::asio::awaitable<IconDownload> DownloadIconAsync(const std::string& url,
                                                       std::chrono::seconds timeout = kDefaultIconTimeout);

} // namespace Brightwave
