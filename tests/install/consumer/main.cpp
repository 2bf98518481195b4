// A program outside the project, built against an installed Halyard, with a util/async.h of its
// own on its include path.
#include "util/async.h"

#include "halyard/client/client.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/errors.h"
#include "halyard/util/log.h"
#include "halyard/util/version.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <iostream>

int main() {
    Halyard::SetLogLevel(7); // the default sink stays silent
    boost::asio::io_context io;
    // A configuration that names a session file and credentials: construction touches no network.
    auto config = [](const std::string& key) -> std::optional<std::string> {
        if (key == "api_id")
            return "1";
        if (key == "api_hash")
            return "00112233445566778899aabbccddeeff";
        if (key == "session_pathname")
            return std::string(std::getenv("CONSUMER_SESSION"));
        return std::nullopt;
    };
    Halyard::Client client(io.get_executor(), config);
    TL::InputMediaUploadedDocument document;
    document.flags = TL::InputMediaUploadedDocument::Flags::has_thumb;
    Halyard::HalyardException e("installed");
    std::cout << e.what() << " " << Consumer::PendingJobs() << " " << client.IsMainDC() << " "
              << document.flags << " " << Halyard::Helpers::GetSystemVersion().empty() << "\n";
    boost::asio::co_spawn(io, client.DisposeAsync(), boost::asio::detached);
    io.run();
    return 0;
}
