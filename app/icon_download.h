#pragma once
// The one HTTPS GET of the icon: certificate chain and host name verified against the system's
// trust store (or SSL_CERT_FILE / SSL_CERT_DIR, which OpenSSL honours).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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

struct IconDownload {
    int status = 0;
    std::vector<uint8_t> body;
};

// The largest icon body accepted; a picture is far smaller, and the cap keeps a hostile or broken
// server from filling memory.
inline constexpr uint64_t kMaxIconBytes = 16ull << 20;

// Downloads the whole body. The status is returned, not judged: the caller uses whatever arrives.
boost::asio::awaitable<IconDownload> DownloadIconAsync(const std::string& url);

} // namespace Brightwave
