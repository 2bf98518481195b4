#pragma once
// The HTTP transport of a data centre endpoint: POST /api, one packet per request and response,
// an http_wait held until there is something to send or its max_wait runs out.

#include "testdc/tcp_connection.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vector>

namespace HalyardTestDC {

// Whether the first bytes of a connection are an HTTP request rather than an obfuscation header
// (which may never start like one).
bool LooksLikeHttp(std::span<const uint8_t> first4);

// Serves HTTP requests on a connection whose first bytes (`prefix`) have already been read.
boost::asio::awaitable<void> ServeHttpConnection(boost::asio::ip::tcp::socket socket,
                                                 std::vector<uint8_t> prefix, EndpointContext& endpoint);

} // namespace HalyardTestDC
