#include "testdc/http_endpoint.h"

#include "halyard/util/log.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace HalyardTestDC {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The longest an http_wait is held, whatever it asks for.
constexpr int MaxHoldMilliseconds = 25000;

} // namespace

bool LooksLikeHttp(std::span<const uint8_t> first4) {
    if (first4.size() < 4)
        return false;
    for (const char* m : {"POST", "GET ", "HEAD", "OPTI", "PUT ", "DELE"})
        if (std::memcmp(first4.data(), m, 4) == 0)
            return true;
    return false;
}

asio::awaitable<void> ServeHttpConnection(asio::ip::tcp::socket socket, std::vector<uint8_t> prefix,
                                          EndpointContext& endpoint) {
    boost::beast::flat_buffer buffer;
    auto dest = buffer.prepare(prefix.size());
    std::memcpy(dest.data(), prefix.data(), prefix.size());
    buffer.commit(prefix.size());
    int dc = endpoint.dc;
    try {
        for (;;) {
            http::request_parser<http::vector_body<uint8_t>> parser;
            parser.body_limit(MaxFrameLength);
            co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
            auto& req = parser.get();
            http::response<http::vector_body<uint8_t>> res;
            res.version(req.version());
            res.keep_alive(req.keep_alive());
            res.set(http::field::server, "halyard-testdc");
            if (req.target() != "/api") {
                res.result(http::status::not_found);
            } else if (req.method() != http::verb::post) {
                res.result(http::status::method_not_allowed);
            } else {
                PacketHandler handler(endpoint.world, endpoint.sessions, endpoint.keyExchange, dc, false,
                                      &endpoint.httpExchanges);
                PacketResult r = handler.Handle(req.body());
                if (r.transportError) {
                    res.result(static_cast<http::status>(*r.transportError));
                } else if (r.close) {
                    // A packet a server refuses gets no answer at all.
                    socket.close();
                    co_return;
                } else {
                    std::optional<std::vector<uint8_t>> packet;
                    if (!r.packets.empty())
                        packet = std::move(r.packets.front());
                    else if (r.boundSession) {
                        ServerSession& session = *r.boundSession;
                        if (!session.HasOutgoing() && r.session.httpWait) {
                            int hold = std::clamp(r.session.httpMaxWait.value_or(0), 0, MaxHoldMilliseconds);
                            asio::steady_timer timer(socket.get_executor());
                            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold);
                            while (!session.HasOutgoing() && std::chrono::steady_clock::now() < until) {
                                timer.expires_after(std::chrono::milliseconds(20));
                                co_await timer.async_wait(asio::use_awaitable);
                            }
                        }
                        packet = handler.Flush(session, true);
                    }
                    res.result(http::status::ok);
                    if (packet) {
                        res.set(http::field::content_type, "application/octet-stream");
                        res.body() = std::move(*packet);
                    }
                }
            }
            res.prepare_payload();
            co_await http::async_write(socket, res, asio::use_awaitable);
            if (!res.keep_alive())
                break;
        }
    } catch (const boost::system::system_error&) {
        // The client closed the connection or sent something that is not HTTP.
    }
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

} // namespace HalyardTestDC
