// Downloads sent to a CDN: its client (keyed by help.getCdnConfig, no sign-in), the encrypted
// parts it serves, the hashes they are checked by and the reupload it may ask for, both from the
// data centre that stores the file.

#include "halyard/client/dc_options.h"
#include "halyard/client/download_state.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

awaitable<Client*> Client::Download::CdnClientAsync(int cdnDc) {
    std::shared_ptr<TL::IMethod<std::shared_ptr<TL::CdnConfig>>> ask =
        std::make_shared<TL::Methods::Help_GetCdnConfig>();
    auto keys = co_await owner.Invoke(std::move(ask));
    std::string pem;
    for (const auto& key : keys ? keys->public_keys : std::vector<std::shared_ptr<TL::CdnPublicKey>>{})
        if (key && key->dc_id == cdnDc)
            pem = key->public_key;
    if (pem.empty())
        throw HalyardException(fmt::format("help.getCdnConfig names no key for CDN DC {}", cdnDc));
    Session& session = *owner.state_->session;
    std::shared_ptr<TL::DcOption> option;
    bool ipv6 =
        owner.state_->dcSession->DataCenter && (FlagsOf(*owner.state_->dcSession->DataCenter) & DcIpv6) != 0;
    for (const auto& candidate :
         session.DcOptions ? *session.DcOptions : std::vector<std::shared_ptr<TL::DcOption>>{})
        if (candidate && candidate->id == cdnDc && (FlagsOf(*candidate) & DcOptionFlags::Cdn) != 0 &&
            (!option || ((FlagsOf(*candidate) & DcIpv6) != 0) == ipv6))
            option = candidate;
    if (!option)
        throw HalyardException(fmt::format("No dc_option for CDN DC {}", cdnDc));
    std::shared_ptr<DCSession>& target = session.DCSessions[cdnDc];
    if (!target)
        target = std::make_shared<DCSession>();
    target->DataCenter = option;
    if (target->Owner && target->Owner->Disconnected()) {
        Client* stale = target->Owner;
        target->Owner = nullptr;
        co_await stale->DisposeAsync();
    }
    if (!target->Owner)
        owner.state_->shared->secondaryClients.push_back(std::make_unique<Client>(owner, target));
    Client* client = target->Owner;
    client->state_->cdnServerKeys = {pem};
    owner.SaveSession();
    Logf(2, "The file is served by CDN DC {}", cdnDc);
    co_await scope.Bound(client->ConnectAsync());
    co_return client;
}

awaitable<void> Client::Download::EnterCdnAsync(std::shared_ptr<TL::Upload_FileCdnRedirect> redirect) {
    if (moving) {
        co_await scope.Bound(moving->Wait());
        co_return;
    }
    if (cdn)
        co_return;
    Completion<void> moved;
    moving = moved;
    try {
        Cdn entered;
        entered.token = redirect->file_token;
        entered.key = redirect->encryption_key;
        entered.iv = redirect->encryption_iv;
        if (entered.key.size() != 32 || entered.iv.size() != 16)
            throw HalyardException("upload.fileCdnRedirect gave a key or an iv of the wrong size");
        entered.blocks.AddHashes(redirect->file_hashes);
        entered.client = co_await CdnClientAsync(redirect->dc_id);
        cdn = std::move(entered);
    } catch (...) {
        moving.reset();
        moved.TrySetException(std::current_exception());
        throw;
    }
    moving.reset();
    moved.TrySetResult();
}

awaitable<TL::Bytes> Client::Download::FetchFromCdnAsync(FileRange range) {
    for (int reuploads = 0;;) {
        auto request = std::make_shared<TL::Methods::Upload_GetCdnFile>();
        request->file_token = cdn->token;
        request->offset = range.offset;
        request->limit = range.limit;
        auto answer = TL::ValueAs<std::shared_ptr<TL::Upload_CdnFileBase>>(
            co_await cdn->client->Invoke(TL::MethodPtr(request)));
        if (auto needed = std::dynamic_pointer_cast<TL::Upload_CdnFileReuploadNeeded>(answer)) {
            // The CDN lost the file: the data centre that stores it hands it over again.
            if (++reuploads > 3)
                throw HalyardException("The CDN asked for the file again after three reuploads");
            auto reupload = std::make_shared<TL::Methods::Upload_ReuploadCdnFile>();
            reupload->file_token = cdn->token;
            reupload->request_token = needed->request_token;
            auto hashes = TL::ValueAs<std::vector<std::shared_ptr<TL::FileHash>>>(
                co_await server->Invoke(TL::MethodPtr(reupload)));
            cdn->blocks.AddHashes(hashes);
            continue;
        }
        auto part = std::dynamic_pointer_cast<TL::Upload_CdnFile>(answer);
        if (!part)
            throw HalyardException("upload.getCdnFile answered nothing");
        std::vector<uint8_t> bytes(part->bytes.begin(), part->bytes.end());
        CryptCdnPart(cdn->key, cdn->iv, range.offset, bytes);
        while (auto missing = cdn->blocks.MissingHash(range.offset, bytes.size())) {
            auto ask = std::make_shared<TL::Methods::Upload_GetCdnFileHashes>();
            ask->file_token = cdn->token;
            ask->offset = *missing;
            auto hashes = TL::ValueAs<std::vector<std::shared_ptr<TL::FileHash>>>(
                co_await server->Invoke(TL::MethodPtr(ask)));
            cdn->blocks.AddHashes(hashes);
            if (cdn->blocks.MissingHash(*missing, 1) == missing)
                throw HalyardException(
                    fmt::format("upload.getCdnFileHashes gave no hash for the block at offset {}", *missing));
        }
        cdn->blocks.Check(range.offset, bytes);
        co_return TL::Bytes(std::move(bytes));
    }
}

} // namespace Halyard
