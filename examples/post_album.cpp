// Posts files to a channel as one album, as a bot: sign in, upload each file with a progress
// line, make each a document of the channel, and send them together, the first with a caption
// written in Markdown.
//
//   post_album CHANNEL_ID ACCESS_HASH CAPTION FILE...
//
// Settings come from EXAMPLE_API_ID, EXAMPLE_API_HASH, EXAMPLE_BOT_TOKEN and, optionally,
// EXAMPLE_SERVER_ADDRESS, EXAMPLE_SERVER_KEYS and EXAMPLE_SESSION_PATHNAME (example_config.h).
#include "example_config.h"

#include "halyard/client/client.h"
#include "halyard/text/markdown.h"
#include "halyard/tl/schema/extensions.h"
#include "halyard/util/errors.h"
#include "halyard/util/file_stream.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

// g++ 12 destroys a temporary with a destructor twice when it sits inside a co_await expression:
// every argument below is a named variable, moved into the call.

asio::awaitable<std::shared_ptr<TL::InputMedia>>
UploadDocument(Halyard::Client& client, std::shared_ptr<TL::InputPeer> channel, std::string path) {
    std::unique_ptr<Halyard::IStream> stream = std::make_unique<Halyard::FileStream>(path);
    std::string name = std::filesystem::path(path).filename().string();
    // Called as parts are acknowledged, possibly out of order; `sent` only grows.
    Halyard::Client::ProgressCallback progress = [name](int64_t sent, int64_t total) {
        std::printf("%s: %lld of %lld bytes\n", name.c_str(), static_cast<long long>(sent),
                    static_cast<long long>(total));
    };
    std::string uploadName = name;
    auto file =
        co_await client.UploadFileAsync(std::move(stream), std::move(uploadName), std::move(progress));

    auto fileName = std::make_shared<TL::DocumentAttributeFilename>();
    fileName->file_name = name;
    auto document = std::make_shared<TL::InputMediaUploadedDocument>();
    document->flags = TL::InputMediaUploadedDocument::Flags::force_file; // a file, not a photo or video
    document->file = file;
    document->mime_type = "application/octet-stream";
    document->attributes = {fileName};

    // An album takes documents the server already knows: uploadMedia turns the upload into one.
    std::shared_ptr<TL::InputMedia> uploaded = document;
    auto media = co_await TL::SchemaExtensions::Messages_UploadMedia(client, channel, uploaded);
    auto input = media ? media->ToInputMedia() : nullptr;
    if (!input)
        throw Halyard::HalyardException("messages.uploadMedia gave no document for " + name);
    co_return input;
}

asio::awaitable<void> PostAlbum(Halyard::Client& client, std::shared_ptr<TL::InputPeer> channel,
                                std::string caption, std::vector<std::string> paths) {
    const std::optional<std::string> token; // none: the "bot_token" setting
    auto bot = co_await client.LoginBotIfNeeded(token);
    std::printf("signed in as bot %lld\n", static_cast<long long>(bot->id));

    std::vector<std::shared_ptr<TL::InputSingleMedia>> album;
    for (const auto& path : paths) {
        auto entry = std::make_shared<TL::InputSingleMedia>();
        entry->media = co_await UploadDocument(client, channel, path);
        entry->random_id = Halyard::Helpers::RandomLong(); // lets the server drop a repeated send
        if (album.empty()) {
            std::string text = caption;
            auto entities = Halyard::Markdown::MarkdownToEntities(&client, text);
            entry->message = text;
            if (entities) {
                entry->entities = std::move(*entities);
                entry->flags |= TL::InputSingleMedia::Flags::has_entities;
            }
        }
        album.push_back(entry);
    }
    co_await TL::SchemaExtensions::Messages_SendMultiMedia(client, channel, std::move(album));
    std::printf("posted %zu files\n", paths.size());
}

// Disposes the client whatever happened: its background work must end before it is destroyed.
asio::awaitable<void> Run(Halyard::Client& client, std::shared_ptr<TL::InputPeer> channel,
                          std::string caption, std::vector<std::string> paths) {
    std::exception_ptr failure;
    try {
        co_await PostAlbum(client, std::move(channel), std::move(caption), std::move(paths));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await client.DisposeAsync();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s CHANNEL_ID ACCESS_HASH CAPTION FILE...\n", argv[0]);
        return 2;
    }
    Example::QuietLog();
    auto channel = std::make_shared<TL::InputPeerChannel>();
    channel->channel_id = std::stoll(argv[1]);
    channel->access_hash = std::stoll(argv[2]);
    std::vector<std::string> paths(argv + 4, argv + argc);

    asio::io_context io;
    Halyard::Client client(io.get_executor(), Example::ConfigFromEnvironment());
    int status = 0;
    asio::co_spawn(io, Run(client, channel, argv[3], paths), [&](std::exception_ptr failure) {
        if (!failure)
            return;
        status = 1;
        try {
            std::rethrow_exception(failure);
        } catch (const Halyard::RpcException& e) {
            std::fprintf(stderr, "server error %d %s\n", e.ErrorCode, e.what());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
    });
    io.run();
    return status;
}
