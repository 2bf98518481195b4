// brightwave-announce: posts a Brightwave release to its channel. Takes no arguments; all input
// comes from the environment. Exit status 0 when the album was posted, 1 after any failure.
#include "app/announcer.h"
#include "app/channel_env.h"
#include "app/failure_report.h"
#include "halyard/util/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <unistd.h>

namespace {

[[noreturn]] void Finish(int status) {
    // The client is deliberately not shut down: its session is already saved, and ending the
    // process here keeps its background tasks from holding the run open.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

} // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::cerr
            << "brightwave-announce: takes no arguments; see the README for its environment variables\n";
        return 2;
    }
    try {
        const auto limit = std::chrono::seconds(Brightwave::RunTimeoutSeconds());
        boost::asio::io_context io;
        std::exception_ptr failure;
        bool done = false;
        boost::asio::co_spawn(io, Halyard::WithTimeout(Brightwave::RunAnnouncer(io.get_executor()), limit),
                              [&](std::exception_ptr error) {
                                  failure = error;
                                  done = true;
                                  io.stop();
                              });
        io.run();
        if (!done)
            throw std::runtime_error("the run stopped before it finished");
        if (failure) {
            std::string line = Brightwave::DescribeFailure(failure);
            if (line == "timed out")
                line = "the run did not finish within " + std::to_string(limit.count()) +
                       " seconds (BRIGHTWAVE_TIMEOUT)";
            std::cerr << "brightwave-announce: failed: " << line << "\n";
            Finish(1);
        }
    } catch (...) {
        std::cerr << "brightwave-announce: failed: " << Brightwave::DescribeFailure(std::current_exception())
                  << "\n";
        Finish(1);
    }
    Finish(0);
}
