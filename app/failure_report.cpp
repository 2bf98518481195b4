#include "app/failure_report.h"

#include "halyard/util/errors.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

namespace Brightwave {

std::string DescribeFailure(const std::exception_ptr& error) {
    std::string line;
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 16; ++depth) {
        std::exception_ptr next;
        std::string part;
        try {
            std::rethrow_exception(current);
        } catch (const Halyard::RpcException& e) {
            part = fmt::format("server error {} {}", e.ErrorCode, e.what());
            next = e.Cause();
        } catch (const Halyard::HalyardException& e) {
            part = e.what();
            next = e.Cause();
        } catch (const boost::system::system_error& e) {
            part =
                e.code() == boost::asio::error::timed_out ? std::string("timed out") : std::string(e.what());
        } catch (const std::exception& e) {
            part = e.what();
        } catch (...) {
            part = "unknown failure";
        }
        if (!line.empty())
            line += ": ";
        line += part;
        current = next;
    }
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    return line;
}

} // namespace Brightwave
