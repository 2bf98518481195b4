#include "app/announcer.h"

#include "app/caption_entities.h"
#include "app/channel_env.h"
#include "app/environment.h"
#include "app/icon_download.h"
#include "app/link_settings.h"
#include "app/upload_progress.h"
#include "halyard/client/client.h"
#include "halyard/tl/schema/extensions.h"
#include "halyard/util/errors.h"
#include "halyard/util/file_stream.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <filesystem>
#include <stdexcept>

// GCC 12 with optimisation reports asio's recycling frame allocator of this long coroutine as a
// mismatched new/delete pair; both sides are asio's own operators of awaitable_frame_base.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace Brightwave {

namespace asio = boost::asio;

std::optional<std::string> AnnouncerConfig(const std::string& key) {
    if (key == "api_id")
        return GetEnv("API_ID");
    if (key == "api_hash")
        return GetEnv("API_HASH");
    if (key == "bot_token")
        return GetEnv("BOT_TOKEN");
    return std::nullopt;
}

std::string PackageFileName(const std::optional<std::string>& tunewellVersion, bool patched) {
    return "Brightwave-" + tunewellVersion.value_or("") + (patched ? "-patched.ipa" : ".ipa");
}

namespace {

std::string RequirePath(const std::optional<std::string>& path, const char* variable) {
    if (!path)
        throw std::invalid_argument(std::string("The environment variable ") + variable + " is not set");
    return *path;
}

asio::awaitable<std::shared_ptr<TL::InputFileBase>> Upload(Halyard::Client& client,
                                                           std::unique_ptr<Halyard::IStream> stream,
                                                           const std::string& fileName,
                                                           const std::string& shownName) {
    // Every argument is named before the co_await: g++ 12 destroys temporaries with non-trivial
    // destructors inside a co_await expression twice.
    auto progress = std::make_shared<UploadProgress>(shownName);
    Halyard::Client::ProgressCallback report = [progress](int64_t transmitted, int64_t total) {
        progress->Report(transmitted, total);
    };
    std::string name = fileName;
    auto file = co_await client.UploadFileAsync(std::move(stream), std::move(name), std::move(report));
    co_return file;
}

// Uploads one package and turns the server's answer into the album's input media.
asio::awaitable<std::shared_ptr<TL::InputMedia>>
UploadPackage(Halyard::Client& client, const std::shared_ptr<TL::InputPeer>& channel, const std::string& path,
              const std::string& documentName, const std::shared_ptr<TL::InputFileBase>& thumb) {
    // Opened here, after the earlier uploads, so a missing file fails at this step.
    std::unique_ptr<Halyard::IStream> stream = std::make_unique<Halyard::FileStream>(path);
    std::string fileName = std::filesystem::path(path).filename().string();
    auto file = co_await Upload(client, std::move(stream), fileName, documentName);

    auto nameAttribute = std::make_shared<TL::DocumentAttributeFilename>();
    nameAttribute->file_name = documentName;
    auto document = std::make_shared<TL::InputMediaUploadedDocument>();
    document->flags = 4; // only the thumb is present
    document->file = file;
    document->thumb = thumb;
    document->mime_type = "application/octet-stream";
    document->attributes = {nameAttribute};

    std::shared_ptr<TL::InputMedia> uploaded = document;
    auto media = co_await TL::SchemaExtensions::Messages_UploadMedia(client, channel, uploaded);
    auto input = media ? media->ToInputMedia() : nullptr;
    if (!input)
        throw Halyard::HalyardException("messages.uploadMedia answered " +
                                        std::string(media ? media->GetClassInfo().Name : "nothing") +
                                        " for " + documentName + ", which is not an uploaded document");
    co_return input;
}

std::shared_ptr<TL::InputSingleMedia> AlbumEntry(std::shared_ptr<TL::InputMedia> media,
                                                 ConvertedCaption caption) {
    auto entry = std::make_shared<TL::InputSingleMedia>();
    entry->flags = 1; // entities present
    entry->media = std::move(media);
    entry->random_id = Halyard::Helpers::RandomLong();
    entry->message = std::move(caption.text);
    entry->entities = std::move(caption.entities);
    return entry;
}

// What the album is made of; the uploads made from it can be redone.
struct AlbumSources {
    std::shared_ptr<TL::InputPeer> channel;
    std::vector<uint8_t> icon;
    std::string plainPath;
    std::string plainName;
    ConvertedCaption plainCaption;
    std::string patchedPath;
    std::string patchedName;
    ConvertedCaption patchedCaption;
};

// Uploads the icon and both packages and turns them into the album's two entries.
asio::awaitable<std::vector<std::shared_ptr<TL::InputSingleMedia>>> PrepareAlbum(Halyard::Client& client,
                                                                                 const AlbumSources& s) {
    std::unique_ptr<Halyard::IStream> iconStream = std::make_unique<Halyard::MemoryStream>(s.icon);
    const std::string iconFileName, iconShownName = "the icon";
    auto thumb = co_await Upload(client, std::move(iconStream), iconFileName, iconShownName);
    auto plainMedia = co_await UploadPackage(client, s.channel, s.plainPath, s.plainName, thumb);
    auto patchedMedia = co_await UploadPackage(client, s.channel, s.patchedPath, s.patchedName, thumb);
    co_return std::vector<std::shared_ptr<TL::InputSingleMedia>>{AlbumEntry(plainMedia, s.plainCaption),
                                                                 AlbumEntry(patchedMedia, s.patchedCaption)};
}

// The data centre a server error sends the whole account to, 0 for none.
int AccountMigration(const Halyard::RpcException& e) {
    std::string_view message = e.what();
    std::string_view suffix = "_MIGRATE_X";
    bool migrate = message.size() > suffix.size() &&
                   message.substr(message.size() - suffix.size()) == suffix && message != "FILE_MIGRATE_X";
    return e.ErrorCode == 303 && migrate && e.Parameter > 0 ? e.Parameter : 0;
}

// Uploaded parts stay on the data centre that received them. When the account moves to another
// one during the uploads (the client moves along when the main connection is told so; an upload
// connection only reports it), everything is uploaded again there. Nothing is posted before this
// is done, so repeating it cannot post twice.
asio::awaitable<std::vector<std::shared_ptr<TL::InputSingleMedia>>>
PrepareAlbumOnAccountDc(Halyard::Client& client, const AlbumSources& sources) {
    constexpr int MaxAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        int mainDc = client.GetSession().MainDC;
        std::exception_ptr failure;
        int moveTo = 0;
        try {
            co_return co_await PrepareAlbum(client, sources);
        } catch (const Halyard::RpcException& e) {
            failure = std::current_exception();
            moveTo = AccountMigration(e);
        }
        bool moved = client.GetSession().MainDC != mainDc;
        if (attempt == MaxAttempts || (!moved && moveTo == 0))
            std::rethrow_exception(failure);
        if (!moved)
            co_await client.MigrateToDC(moveTo);
        Halyard::Logf(2, "The account moved to DC {}; uploading the files again there",
                      client.GetSession().MainDC);
    }
}

} // namespace

asio::awaitable<void> RunAnnouncer(asio::any_io_executor executor) {
    // Lives until the process ends: the run ends the process without shutting the client down.
    auto* client = new Halyard::Client(executor, &AnnouncerConfig);

    const std::optional<std::string> configuredToken; // none: the token comes from BOT_TOKEN
    co_await client->LoginBotIfNeeded(configuredToken);

    auto channel = std::make_shared<TL::InputPeerChannel>();
    channel->channel_id = RequireInt64Env("BRIGHTWAVE_CHANNEL_ID");
    channel->access_hash = RequireInt64Env("BRIGHTWAVE_CHANNEL_ACCESS_HASH");

    CaptionInputs inputs = CaptionInputs::FromEnvironment();
    auto packagePath = GetEnv("BRIGHTWAVE_PACKAGE");
    auto patchedPath = GetEnv("BRIGHTWAVE_PATCHED_PACKAGE");
    LinkSettings links = LinkSettings::FromEnvironment();
    ConvertedCaption firstCaption = FirstCaption(client, inputs, links);

    const std::string iconUrl = IconUrl();
    IconDownload icon = co_await DownloadIconAsync(iconUrl);
    if (icon.status != 200)
        Halyard::Logf(3, "The icon address answered HTTP status {}; its body is used as the thumbnail",
                      icon.status);

    AlbumSources sources{channel,
                         std::move(icon.body),
                         RequirePath(packagePath, "BRIGHTWAVE_PACKAGE"),
                         PackageFileName(inputs.tunewellVersion, false),
                         std::move(firstCaption),
                         RequirePath(patchedPath, "BRIGHTWAVE_PATCHED_PACKAGE"),
                         PackageFileName(inputs.tunewellVersion, true),
                         SecondCaption(client, links)};
    auto album = co_await PrepareAlbumOnAccountDc(*client, sources);
    co_await TL::SchemaExtensions::Messages_SendMultiMedia(*client, channel, std::move(album));
    Halyard::Logf(2, "Posted the album of {} and {}", PackageFileName(inputs.tunewellVersion, false),
                  PackageFileName(inputs.tunewellVersion, true));
}

} // namespace Brightwave
