#pragma once
// Runs a coroutine to completion on a fresh io_context, for tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>

namespace HalyardTest {

template <typename T>
T RunAsync(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run_for(limit);
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("test coroutine did not finish in time");
    return future.get();
}

} // namespace HalyardTest
