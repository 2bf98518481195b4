// HTTP mode: each packet is the body of one POST and each response body one incoming packet;
// answers that are not ready come back to http_wait polls.

#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <map>
#include <stdexcept>

namespace Halyard {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using namespace Internal;
namespace http = boost::beast::http;

namespace {

struct ParsedUrl {
    std::string host; // without brackets
    std::string port;
    std::string target;
    std::string hostHeader;
};

ParsedUrl ParseHttpUrl(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme)
        throw std::invalid_argument("Only http:// URLs are supported: " + std::string(url));
    std::string_view rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    ParsedUrl parsed;
    parsed.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    parsed.hostHeader = std::string(authority);
    std::string_view host = authority, port = "80";
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            throw std::invalid_argument("Invalid URL: " + std::string(url));
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    parsed.host = std::string(host);
    parsed.port = std::string(port);
    return parsed;
}

// Upper bound of a response body: as large as the largest frame a TCP connection accepts.
constexpr uint64_t MaxResponseBody = static_cast<uint64_t>(Wire::MaxFrameLength);

} // namespace

struct BeastHttpClient::Pool {
    explicit Pool(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}
    boost::asio::any_io_executor executor;
    // Idle keep-alive connections by "host:port".
    std::multimap<std::string, std::shared_ptr<boost::beast::tcp_stream>> idle;
};

BeastHttpClient::BeastHttpClient(boost::asio::any_io_executor executor)
    : pool_(std::make_shared<Pool>(std::move(executor))) {}

BeastHttpClient::~BeastHttpClient() {
    Dispose();
}

void BeastHttpClient::Dispose() {
    for (auto& [key, stream] : pool_->idle) {
        boost::system::error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        stream->socket().close(ec);
    }
    pool_->idle.clear();
}

awaitable<HttpResponse> BeastHttpClient::PostAsync(std::string url, std::vector<uint8_t> body,
                                                   CancellationToken token) {
    std::shared_ptr<Pool> pool = pool_;
    ParsedUrl target = ParseHttpUrl(url);
    std::string key = target.host + "|" + target.port;

    http::request<http::vector_body<uint8_t>> request(http::verb::post, target.target, 11);
    request.set(http::field::host, target.hostHeader);
    request.keep_alive(true);
    request.body() = std::move(body);
    request.prepare_payload();

    // A reused connection may have been closed by the server meanwhile; such a failure before any
    // answer byte is retried once on a new connection.
    for (int attempt = 0;; ++attempt) {
        token.ThrowIfCancelled();
        std::shared_ptr<boost::beast::tcp_stream> stream;
        bool reused = false;
        if (auto it = pool->idle.find(key); it != pool->idle.end()) {
            stream = std::move(it->second);
            pool->idle.erase(it);
            reused = true;
        } else {
            stream = std::make_shared<boost::beast::tcp_stream>(pool->executor);
            tcp::resolver resolver(pool->executor);
            auto endpoints =
                co_await resolver.async_resolve(target.host, target.port, boost::asio::use_awaitable);
            co_await stream->async_connect(endpoints, boost::asio::use_awaitable);
            stream->socket().set_option(tcp::no_delay(true));
        }
        std::weak_ptr<boost::beast::tcp_stream> weak = stream;
        // Held for this exchange only: the token lives as long as the connection does.
        auto closeOnCancel = token.Register([weak] {
            if (auto s = weak.lock()) {
                boost::system::error_code ec;
                s->socket().close(ec);
            }
        });
        token.ThrowIfCancelled();
        boost::beast::flat_buffer buffer;
        http::response_parser<http::vector_body<uint8_t>> parser;
        parser.body_limit(MaxResponseBody);
        try {
            co_await http::async_write(*stream, request, boost::asio::use_awaitable);
            co_await http::async_read(*stream, buffer, parser, boost::asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            token.ThrowIfCancelled();
            if (reused && attempt == 0 && !parser.got_some())
                continue;
            throw;
        }
        auto& response = parser.get();
        HttpResponse result;
        result.status = static_cast<int>(response.result_int());
        result.body = std::move(response.body());
        if (response.keep_alive() && stream->socket().is_open()) {
            pool->idle.emplace(key, std::move(stream));
        } else {
            boost::system::error_code ec;
            stream->socket().shutdown(tcp::socket::shutdown_both, ec);
            stream->socket().close(ec);
        }
        co_return result;
    }
}

awaitable<void> Client::SendReceiveHttpAsync(std::shared_ptr<Connection> connection,
                                             std::vector<uint8_t> frame) {
    // Held locally: a disposal may drop the client's reference while the exchange runs.
    std::shared_ptr<HttpTransport> transport = HttpClient;
    if (!transport)
        throw HalyardException("You must connect to Telegram first");
    std::string endpoint;
    if (auto known = state_->dcSession->EndPoint())
        endpoint = Wire::EndpointText(known->address().to_string(), known->port());
    else {
        auto address = Wire::ParseServerAddress(Config("server_address"));
        endpoint = Wire::EndpointText(address.address, address.port);
    }
    std::string url = "http://" + endpoint + "/api";
    // The HTTP framing reserved no room around the packet: the frame is the request body.
    HttpResponse response =
        co_await transport->PostAsync(std::move(url), std::move(frame), connection->Token());
    if (response.status != 200)
        throw TransportError(response.status, Wire::TransportErrorText(response.status));
    Incoming message = ReadPacket(response.body, *connection);
    if (message.body)
        co_await HandleMessageAsync(std::move(message));
}

awaitable<void> Client::HttpWaitAsync(std::shared_ptr<TL::Methods::HttpWait> wait) {
    if (!HttpClient && state_->connectedOnce)
        throw std::logic_error("Can't use HttpWait over TCP connection");
    auto container = std::make_shared<TL::MsgContainer>();
    if (wait) {
        auto [id, seq] = state_->messages->NewMsgId(false);
        container->messages.push_back({id, seq, 0, TL::ObjectPtr(wait)});
    }
    if (auto ack = state_->messages->TakeAcks()) {
        auto [id, seq] = state_->messages->NewMsgId(false);
        container->messages.push_back({id, seq, 0, ack});
    }
    co_await SendAsync(container, false);
}

} // namespace Halyard
