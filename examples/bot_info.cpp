// Signs in as a bot and prints who it is and where: the smallest complete program, and the ways
// of reaching a data centre.
//
//   bot_info                  a direct TCP connection
//   bot_info --http           HTTP mode: every packet is one POST request
//   bot_info --proxy LINK     through an MTProxy ("https://t.me/proxy?server=...&port=...&secret=...")
//
// Settings as for post_album (example_config.h).
#include "example_config.h"

#include "halyard/client/client.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/errors.h"
#include "halyard/util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstring>
#include <string>

namespace asio = boost::asio;

namespace {

asio::awaitable<void> ShowBot(Halyard::Client& client) {
    const std::optional<std::string> token;
    auto bot = co_await client.LoginBotIfNeeded(token);
    auto config = client.LastConfig(); // help.getConfig's answer, fetched when the client connected
    std::printf("bot %lld (%s) on DC %d, %zu DC options known\n", static_cast<long long>(bot->id),
                bot->MainUsername().value_or(bot->first_name).c_str(), config ? config->this_dc : 0,
                config ? config->dc_options.size() : 0);

    // A request object sent by hand: the answer comes back typed, a server error as RpcException.
    // (TL::SchemaExtensions has a builder for every request that does the same in one call.)
    using Users = std::vector<std::shared_ptr<TL::UserBase>>;
    std::shared_ptr<TL::IMethod<Users>> request = [] {
        auto users = std::make_shared<TL::Methods::Users_GetUsers>();
        users->id = {std::make_shared<TL::InputUserSelf>()};
        return users;
    }();
    auto found = co_await client.Invoke(request);
    std::printf("users.getUsers answered %zu user(s)\n", found.size());
}

asio::awaitable<void> Run(Halyard::Client& client) {
    std::exception_ptr failure;
    try {
        co_await ShowBot(client);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await client.DisposeAsync();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

int main(int argc, char** argv) {
    Example::QuietLog();
    asio::io_context io;
    Halyard::Client client(io.get_executor(), Example::ConfigFromEnvironment());
    if (argc == 2 && std::strcmp(argv[1], "--http") == 0) {
        client.HttpClient = std::make_shared<Halyard::BeastHttpClient>(io.get_executor());
    } else if (argc == 3 && std::strcmp(argv[1], "--proxy") == 0) {
        client.ProxyUrl = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--http | --proxy LINK]\n", argv[0]);
        return 2;
    }
    // The signed-in User, pongs and service notices arrive here; pushed updates at OnUpdates.
    client.OnOtherObject = [](TL::ObjectPtr object) -> asio::awaitable<void> {
        if (object)
            std::printf("event: %s\n", object->GetClassInfo().Name);
        co_return;
    };

    int status = 0;
    asio::co_spawn(io, Run(client), [&](std::exception_ptr failure) {
        if (!failure)
            return;
        status = 1;
        try {
            std::rethrow_exception(failure);
        } catch (const Halyard::RpcException& e) {
            std::fprintf(stderr, "server error %d %s (parameter %d)\n", e.ErrorCode, e.what(), e.Parameter);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
    });
    io.run();
    return status;
}
