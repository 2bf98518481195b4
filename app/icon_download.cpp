#include "app/icon_download.h"

#include "app/thumbnail.h"
#include "halyard/util/version.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>

namespace Brightwave {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Why `url` is not an absolute https:// address, phrased to follow "the address"; empty when it is.
std::string ParseProblem(const std::string& url, HttpsUrl& out) {
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        return "is not an absolute https:// address";
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (target[0] != '/')
        target.insert(0, "/");
    if (size_t hash = target.find('#'); hash != std::string::npos)
        target.resize(hash);
    if (authority.find('@') != std::string::npos)
        return "carries credentials";

    out.port = "443";
    out.hostHeader = authority;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return "has an unclosed IPv6 literal";
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return "is malformed";
            out.port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            out.port = authority.substr(colon + 1);
    }
    if (out.host.empty())
        return "has no host";
    if (out.port.empty() || out.port.size() > 5 ||
        out.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(out.port) > 65535)
        return "has an invalid port";
    out.target = target;
    return {};
}

std::string LowerScheme(std::string url) {
    size_t colon = url.find(':');
    size_t delimiter = url.find_first_of("/?#");
    if (colon != std::string::npos && colon < delimiter)
        std::transform(url.begin(), url.begin() + colon, url.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return url;
}

// One hop failed; the text follows "Could not download the icon from ...: ".
class HopFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string CertificateProblem(long verifyResult, const std::string& host) {
    switch (verifyResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the certificate is not valid for " + host;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return "the certificate issuer is not trusted";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the certificate is not valid yet";
    default:
        return std::string("the certificate was refused (") + X509_verify_cert_error_string(verifyResult) +
               ")";
    }
}

// An error code in words, without the source location Boost appends to what().
std::string Describe(const boost::system::error_code& ec, const std::string& host) {
    if (ec.category() == asio::error::get_netdb_category() ||
        ec.category() == asio::error::get_addrinfo_category())
        return "the host name " + host + " could not be resolved";
    if (ec == http::error::body_limit)
        return "the icon is larger than " + std::to_string(kMaxIconBytes >> 20) + " MiB";
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated)
        return "the server closed the connection before the whole answer arrived";
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
        return "the answer is not valid HTTP (" + ec.message() + ")";
    if (ec.category() == asio::error::get_ssl_category()) {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        return std::string("the TLS exchange failed: ") + (reason ? reason : "unknown reason");
    }
    std::string text = ec.message();
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Response {
    int status = 0;
    std::string location;
    std::vector<uint8_t> body;
};

using Clock = std::chrono::steady_clock;

// What one hop was doing when the download's time ran out, to follow "while".
struct HopProgress {
    const char* step = "resolving the host name";
};

std::string TimeoutProblem(std::chrono::seconds bound, const HopProgress& progress) {
    return "timed out after " + std::to_string(bound.count()) +
           (bound.count() == 1 ? " second" : " seconds") + " (BRIGHTWAVE_ICON_TIMEOUT) while " +
           progress.step;
}

// The resolver runs outside the stream, so the deadline cancels it on its own timer.
asio::awaitable<asio::ip::tcp::resolver::results_type>
ResolveBefore(const HttpsUrl& url, Clock::time_point deadline, bool& timedOut) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the timer's handler, which may run after this frame has moved on.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([resolver, expired](const boost::system::error_code& ec) {
        if (!ec) {
            *expired = true;
            resolver->cancel();
        }
    });
    try {
        auto endpoints = co_await resolver->async_resolve(url.host, url.port, asio::use_awaitable);
        timer.cancel();
        co_return endpoints;
    } catch (const boost::system::system_error&) {
        timer.cancel();
        timedOut = *expired;
        throw;
    }
}

asio::awaitable<Response> GetOnce(const HttpsUrl& url, Clock::time_point deadline,
                                  std::chrono::seconds bound) {
    auto executor = co_await asio::this_coro::executor;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths();
    context.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(executor, context);
    SSL* ssl = stream.native_handle();

    boost::system::error_code parseError;
    asio::ip::make_address(url.host, parseError);
    const bool isAddress = !parseError;
    // OpenSSL checks the name (or address) during the chain verification, so its verdict tells a
    // wrong host from an untrusted issuer. Server name indication is for names only.
    bool configured = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1
                                : SSL_set1_host(ssl, url.host.c_str()) == 1 &&
                                      SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1;
    if (!configured)
        throw HopFailure("the host " + url.host + " cannot be checked against a certificate");

    Response result;
    HopProgress progress;
    bool resolveTimedOut = false;
    try {
        auto endpoints = co_await ResolveBefore(url, deadline, resolveTimedOut);
        // One deadline for every read and write of the hop, the TLS handshake's included: a peer
        // that accepts and then stays silent, or trickles, cannot hold the run.
        beast::get_lowest_layer(stream).expires_at(deadline);
        progress.step = "connecting";
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
        progress.step = "setting up TLS";
        try {
            co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            if (long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK)
                throw HopFailure(CertificateProblem(verdict, url.host));
            throw;
        }

        http::request<http::empty_body> request{http::verb::get, url.target, 11};
        request.set(http::field::host, url.hostHeader);
        request.set(http::field::user_agent, "brightwave-announce/" + Halyard::Helpers::GetAppVersion());
        request.set(http::field::connection, "close");
        progress.step = "sending the request";
        co_await http::async_write(stream, request, asio::use_awaitable);

        beast::flat_buffer buffer;
        http::response_parser<http::vector_body<uint8_t>> parser;
        parser.body_limit(kMaxIconBytes);
        progress.step = "waiting for the answer";
        co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
        progress.step = "reading the answer";
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        result.status = static_cast<int>(parser.get().result_int());
        result.location = std::string(parser.get()[http::field::location]);
        result.body = std::move(parser.get().body());
    } catch (const boost::system::system_error& e) {
        if (resolveTimedOut || e.code() == beast::error::timeout)
            throw HopFailure(TimeoutProblem(bound, progress));
        throw HopFailure(Describe(e.code(), url.host));
    }

    // The body is complete; a peer that skips the TLS close alert is not a failure of the download.
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return result;
}

} // namespace

HttpsUrl ParseHttpsUrl(const std::string& url) {
    HttpsUrl out;
    if (std::string problem = ParseProblem(url, out); !problem.empty())
        throw std::invalid_argument("The icon address " + problem + ": " + url);
    return out;
}

std::string ResolveRedirect(const HttpsUrl& base, const std::string& location) {
    if (location.rfind("//", 0) == 0)
        return "https:" + location;
    size_t colon = location.find(':');
    if (colon != std::string::npos && colon < location.find_first_of("/?#"))
        return LowerScheme(location);
    const std::string origin = "https://" + base.hostHeader;
    if (location.empty() || location[0] == '?')
        return origin + base.target.substr(0, base.target.find('?')) + location;
    if (location[0] == '/')
        return origin + location;
    std::string path = base.target.substr(0, base.target.find('?'));
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

asio::awaitable<IconDownload> DownloadIconAsync(const std::string& address, std::chrono::seconds timeout) {
    // The bound is for the whole download, every redirect included.
    const auto deadline = Clock::now() + timeout;
    std::string current = address;
    auto fail = [&](const std::string& reason) {
        std::string from = current == address ? address : address + " (redirected to " + current + ")";
        return IconError("Could not download the icon from " + from + ": " + reason);
    };

    HttpsUrl url;
    if (std::string problem = ParseProblem(address, url); !problem.empty())
        throw fail("the address " + problem);
    for (int redirects = 0;; ++redirects) {
        Response response;
        try {
            response = co_await GetOnce(url, deadline, timeout);
        } catch (const HopFailure& e) {
            throw fail(e.what());
        }
        if (!IsRedirect(response.status))
            co_return IconDownload{response.status, FitThumbnail(std::move(response.body))};

        if (response.location.empty())
            throw fail("the server answered HTTP " + std::to_string(response.status) + " without a Location");
        if (redirects == kMaxIconRedirects)
            throw fail("more than " + std::to_string(kMaxIconRedirects) + " redirects");
        std::string next = ResolveRedirect(url, response.location);
        if (next.rfind("https://", 0) != 0)
            throw fail("redirected to " + next + "; only https:// addresses are followed");
        HttpsUrl nextUrl;
        if (std::string problem = ParseProblem(next, nextUrl); !problem.empty())
            throw fail("redirected to " + next + ", which " + problem);
        current = std::move(next);
        url = std::move(nextUrl);
    }
}

} // namespace Brightwave
