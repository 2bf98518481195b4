// File download in parts, up to the transfer limiter's permits in flight, from the media side of
// the data centre that stores the file; the parts are written to the stream in order.

#include "halyard/client/download_state.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

awaitable<void> Client::Download::MoveToAsync(int target) {
    if (moving) {
        co_await scope.Bound(moving->Wait());
        co_return;
    }
    if (target == dc)
        co_return;
    Completion<void> moved;
    moving = moved;
    try {
        Logf(2, "The file is stored on DC {}: downloading from there", target);
        // The media side, with the authorization exported there as for uploads.
        server = co_await owner.GetClientForDC(-target, true);
        dc = target;
    } catch (...) {
        moving.reset();
        moved.TrySetException(std::current_exception());
        throw;
    }
    moving.reset();
    moved.TrySetResult();
}

awaitable<TL::Bytes> Client::Download::FetchAsync(int32_t index) {
    FileRange range = plan.Part(index);
    for (int moves = 0;; ++moves) {
        if (moving)
            co_await scope.Bound(moving->Wait());
        if (cdn)
            co_return co_await FetchFromCdnAsync(range);
        auto request = std::make_shared<TL::Methods::Upload_GetFile>();
        // The data centre may then send the file's parts through a CDN.
        request->flags = TL::Methods::Upload_GetFile::Flags::cdn_supported;
        request->location = location;
        request->offset = range.offset;
        request->limit = range.limit;
        std::shared_ptr<TL::Upload_FileBase> file;
        int target = 0;
        try {
            file = TL::ValueAs<std::shared_ptr<TL::Upload_FileBase>>(
                co_await server->Invoke(TL::MethodPtr(request)));
        } catch (const RpcException& e) {
            // A data centre that keeps sending the file elsewhere is not followed around forever.
            if (e.ErrorCode != 303 || std::string_view(e.what()) != "FILE_MIGRATE_X" || moves >= 4)
                throw;
            target = e.Parameter;
        }
        if (target != 0) {
            co_await MoveToAsync(target);
            continue;
        }
        if (auto part = std::dynamic_pointer_cast<TL::Upload_File>(file))
            co_return std::move(part->bytes);
        if (auto redirect = std::dynamic_pointer_cast<TL::Upload_FileCdnRedirect>(file)) {
            co_await EnterCdnAsync(std::move(redirect));
            continue;
        }
        throw HalyardException("upload.getFile answered nothing");
    }
}

void Client::Download::CancelParts() {
    aborted = true;
    auto signals = std::move(cancels);
    cancels.clear();
    for (auto& [index, signal] : signals)
        signal->emit(boost::asio::cancellation_type::terminal);
}

awaitable<void> Client::Download::RunPartAsync(std::shared_ptr<Download> download, int32_t index,
                                               Completion<TL::Bytes> done, Permit permit) {
    try {
        if (download->aborted)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        download->cancels[index] = signal;
        auto executor = co_await boost::asio::this_coro::executor;
        std::exception_ptr failure;
        TL::Bytes bytes;
        try {
            bytes = co_await boost::asio::co_spawn(
                executor, download->FetchAsync(index),
                boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
        } catch (...) {
            failure = std::current_exception();
        }
        if (auto it = download->cancels.find(index); it != download->cancels.end() && it->second == signal)
            download->cancels.erase(it);
        if (failure)
            std::rethrow_exception(failure);
        done.TrySetResult(std::move(bytes));
    } catch (...) {
        done.TrySetException(std::current_exception());
    }
    permit.Release();
}

awaitable<int64_t> Client::DownloadFileAsync(std::shared_ptr<TL::InputFileLocationBase> location,
                                             IStream& stream, ProgressCallback progress) {
    if (!location)
        throw std::invalid_argument("DownloadFileAsync needs a file location");
    auto download =
        std::make_shared<Download>(Download{*this, std::move(location), DownloadPlan(DownloadPartSize),
                                            state_->callScope, nullptr, 0, std::nullopt, std::nullopt});
    WaitScope scope = download->scope;
    int dc = state_->dcSession->DataCenter ? state_->dcSession->DataCenter->id : 0;
    download->server = co_await GetClientForDC(-dc, true);
    download->dc = dc;
    scope.ThrowIfEnded();

    std::shared_ptr<AsyncSemaphore> transfers = Transfers();
    const int32_t window = std::max(1, ParallelTransfers);
    std::map<int32_t, Completion<TL::Bytes>> started;
    int32_t next = 0;
    bool endSeen = false;
    auto start = [&]() -> awaitable<void> {
        co_await scope.Bound(transfers->AcquireAsync());
        Permit permit(transfers);
        Completion<TL::Bytes> done;
        started.emplace(next, done);
        Spawn(Download::RunPartAsync(download, next, done, std::move(permit)));
        ++next;
    };
    int64_t written = 0;
    try {
        // The first part alone finds where the file lives before the others go out.
        co_await start();
        for (int32_t index = 0; !endSeen; ++index) {
            if (index > 0)
                while (next < index + window)
                    co_await start();
            auto done = started.at(index);
            TL::Bytes bytes = co_await scope.Bound(done.Wait());
            started.erase(index);
            if (bytes.size() > static_cast<size_t>(download->plan.PartSize()))
                throw HalyardException(fmt::format("upload.getFile answered {} bytes for a part of {}",
                                                   bytes.size(), download->plan.PartSize()));
            endSeen = download->plan.EndsFile(static_cast<int64_t>(bytes.size()));
            if (!bytes.empty()) {
                co_await scope.Bound(stream.WriteAsync(std::span<const uint8_t>(bytes.data(), bytes.size())));
                written += static_cast<int64_t>(bytes.size());
                if (progress)
                    progress(written, -1);
            }
        }
        // Parts already asked for past the end must come back empty: bytes there mean a part in the
        // middle came back short, and the file written would be cut.
        for (auto& [index, done] : started) {
            TL::Bytes bytes = co_await scope.Bound(done.Wait());
            if (!bytes.empty())
                throw HalyardException(
                    fmt::format("The download's part {} came back short while part {} has bytes: "
                                "the file is incomplete",
                                written / download->plan.PartSize(), index));
        }
    } catch (...) {
        download->CancelParts();
        throw;
    }
    co_return written;
}

} // namespace Halyard
