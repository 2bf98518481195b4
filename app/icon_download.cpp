#include "app/icon_download.h"

#include "halyard/util/version.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <stdexcept>

namespace Brightwave {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpsUrl ParseHttpsUrl(const std::string& url) {
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        throw std::invalid_argument("The icon address must be an absolute https:// address: " + url);
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (target[0] != '/')
        target.insert(0, "/");
    if (size_t hash = target.find('#'); hash != std::string::npos)
        target.resize(hash);
    if (authority.find('@') != std::string::npos)
        throw std::invalid_argument("The icon address must not carry credentials");

    HttpsUrl out;
    out.port = "443";
    out.hostHeader = authority;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            throw std::invalid_argument("Unclosed IPv6 literal in the icon address: " + url);
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                throw std::invalid_argument("Malformed icon address: " + url);
            out.port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            out.port = authority.substr(colon + 1);
    }
    if (out.host.empty())
        throw std::invalid_argument("The icon address has no host: " + url);
    if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("The icon address has an invalid port: " + url);
    out.target = target;
    return out;
}

asio::awaitable<IconDownload> DownloadIconAsync(const std::string& address) {
    HttpsUrl url = ParseHttpsUrl(address);
    auto executor = co_await asio::this_coro::executor;

    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths();
    context.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(executor, context);

    boost::system::error_code parseError;
    asio::ip::make_address(url.host, parseError);
    const bool isAddress = !parseError;
    // Server name indication is for names only; IP literals are checked against the address SANs.
    if (!isAddress && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
        throw boost::system::system_error(
            beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    stream.set_verify_callback(asio::ssl::host_name_verification(url.host));

    asio::ip::tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
    co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);

    http::request<http::empty_body> request{http::verb::get, url.target, 11};
    request.set(http::field::host, url.hostHeader);
    request.set(http::field::user_agent, "brightwave-announce/" + Halyard::Helpers::GetAppVersion());
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, asio::use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::vector_body<uint8_t>> parser;
    parser.body_limit(kMaxIconBytes);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);

    IconDownload result;
    result.status = static_cast<int>(parser.get().result_int());
    result.body = std::move(parser.get().body());

    // The body is complete; a peer that skips the TLS close alert is not a failure of the download.
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return result;
}

} // namespace Brightwave
