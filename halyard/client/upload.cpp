// File upload in parts, up to the transfer limiter's permits in flight, through the media side of
// the current data centre.

#include "halyard/client/internal.h"
#include "halyard/crypto/seal_pool.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <limits>
#include <mutex>

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;

namespace {

// The buffers an upload reads its parts into. A part's request borrows its buffer, which comes back
// here when the last holder lets go of it (that may be a seal worker, hence the lock): an upload
// reuses a few buffers instead of mapping and clearing a fresh one for every part.
class PartBuffers : public std::enable_shared_from_this<PartBuffers> {
public:
    explicit PartBuffers(size_t size) : size_(size) {}

    std::shared_ptr<uint8_t> Take() {
        std::unique_ptr<uint8_t[]> buffer;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                buffer = std::move(free_.back());
                free_.pop_back();
            }
        }
        // The stream overwrites it at once, so it is not cleared first.
        if (!buffer)
            buffer = std::make_unique_for_overwrite<uint8_t[]>(size_);
        return std::shared_ptr<uint8_t>(buffer.release(),
                                        [self = shared_from_this()](uint8_t* p) { self->Give(p); });
    }

private:
    // Enough for the parts in flight and the few a connection holds on to after sending them.
    static constexpr size_t MaxKept = 16;

    void Give(uint8_t* p) {
        std::unique_ptr<uint8_t[]> buffer(p);
        std::lock_guard lock(mutex_);
        if (free_.size() < MaxKept)
            free_.push_back(std::move(buffer));
    }

    const size_t size_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
};

} // namespace

struct Client::UploadState {
    int32_t totalParts = 0;
    int64_t transmitted = 0;
    bool abort = false;
    std::map<int32_t, Completion<void>> inFlight;
    // Ends the parts still on their way when the upload ends early (cancelled by its caller, a
    // part failed, the client's end), so that none goes on after the upload has failed.
    std::map<int32_t, std::shared_ptr<boost::asio::cancellation_signal>> cancels;

    // The part's call, ended by CancelParts.
    awaitable<void> SendPart(Client& uploader, int32_t part, TL::MethodPtr request) {
        if (abort)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        cancels[part] = signal;
        auto executor = co_await boost::asio::this_coro::executor;
        try {
            co_await boost::asio::co_spawn(
                executor, uploader.Invoke(std::move(request)),
                boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
        } catch (...) {
            cancels.erase(part);
            throw;
        }
        cancels.erase(part);
    }

    void CancelParts() {
        abort = true;
        auto signals = std::move(cancels);
        cancels.clear();
        for (auto& [part, signal] : signals)
            signal->emit(boost::asio::cancellation_type::terminal);
    }
};

awaitable<std::shared_ptr<TL::InputFileBase>>
Client::UploadFileAsync(std::unique_ptr<IStream> stream, std::string fileName, ProgressCallback progress) {
    // The stream belongs to the upload and is closed however it ends, by the upload or by a read
    // still running on a worker, whichever lets go of it last.
    std::shared_ptr<IStream> source(stream.release(), [](IStream* s) {
        s->Close();
        delete s;
    });
    // A stream that reads without waiting is read on a worker, so that reading the next part does
    // not hold up the thread that sends the parts before it.
    bool readOnWorker = source->ReadsWithoutWaiting();

    // The upload's waits end with the client, as a call's do.
    WaitScope scope = state_->callScope;
    int dc = state_->dcSession->DataCenter ? state_->dcSession->DataCenter->id : 0;
    Client* uploader = co_await GetClientForDC(-dc, true);
    scope.ThrowIfEnded();
    int64_t length = source->CanSeek() ? source->Length() : -1;
    bool big = length < 0 || length >= 10485760;
    int partSize = UploadPartSize;
    auto state = std::make_shared<UploadState>();
    state->totalParts = length >= 0 ? static_cast<int32_t>((length - 1) / partSize + 1) : -1;
    int64_t fileId = Helpers::RandomLong();
    int64_t bytesLeft = length >= 0 ? length : std::numeric_limits<int64_t>::max();
    int32_t partNumber = 0;
    try {
        auto buffers = std::make_shared<PartBuffers>(static_cast<size_t>(partSize));
        while (!state->abort && bytesLeft != 0) {
            size_t wanted = static_cast<size_t>(std::min<int64_t>(partSize, bytesLeft));
            std::shared_ptr<uint8_t> buffer = buffers->Take();
            size_t read = 0;
            if (readOnWorker) {
                // Named before the co_await: g++ 12 destroys a temporary lambda's captures there twice.
                auto readPart = [source, buffer, wanted] {
                    return Helpers::FullReadNow(*source, std::span(buffer.get(), wanted));
                };
                read = co_await Encryption::RunOnPoolAsync(uploader->LargeMessagePool(), state_->executor,
                                                           std::move(readPart));
            } else {
                read = co_await Helpers::FullReadAsync(*source, std::span(buffer.get(), wanted));
            }
            scope.ThrowIfEnded();
            std::shared_ptr<AsyncSemaphore> transfers = Transfers();
            co_await scope.Bound(transfers->AcquireAsync());
            Permit permit(transfers);
            bytesLeft -= static_cast<int64_t>(read);
            if (length < 0 && read < wanted) {
                state->totalParts = partNumber;
                if (read == 0)
                    break;
                ++state->totalParts;
                bytesLeft = 0;
            }
            auto part = std::span<const uint8_t>(buffer.get(), read);
            TL::Bytes bytes = TL::Bytes::Borrow(std::move(buffer), part);
            Completion<void> done;
            state->inFlight.emplace(partNumber, done);
            Spawn(SendPartAsync(uploader, state, partNumber, std::move(bytes), big, fileId, length, progress,
                                done, std::move(permit)));
            if (static_cast<int64_t>(read) < partSize && bytesLeft != 0)
                throw HalyardException(fmt::format("Failed to fully read stream ({},{})", read, bytesLeft));
            ++partNumber;
        }
        std::vector<Completion<void>> pending;
        for (const auto& [part, done] : state->inFlight)
            pending.push_back(done);
        std::exception_ptr failure;
        for (auto& done : pending) {
            try {
                co_await scope.Bound(done.Wait());
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    } catch (...) {
        state->CancelParts();
        throw;
    }
    if (big) {
        auto file = std::make_shared<TL::InputFileBig>();
        file->id = fileId;
        file->parts = state->totalParts;
        file->name = fileName;
        co_return file;
    }
    auto file = std::make_shared<TL::InputFile>();
    file->id = fileId;
    file->parts = state->totalParts;
    file->name = fileName;
    co_return file;
}

awaitable<void> Client::SendPartAsync(Client* uploader, std::shared_ptr<UploadState> state, int32_t part,
                                      TL::Bytes bytes, bool big, int64_t fileId, int64_t length,
                                      ProgressCallback progress, Completion<void> done, Permit permit) {
    try {
        int64_t size = static_cast<int64_t>(bytes.size());
        if (big) {
            auto request = std::make_shared<TL::Methods::Upload_SaveBigFilePart>();
            request->file_id = fileId;
            request->file_part = part;
            request->file_total_parts = state->totalParts;
            request->bytes = std::move(bytes);
            co_await state->SendPart(*uploader, part, request);
        } else {
            auto request = std::make_shared<TL::Methods::Upload_SaveFilePart>();
            request->file_id = fileId;
            request->file_part = part;
            request->bytes = std::move(bytes);
            co_await state->SendPart(*uploader, part, request);
        }
        state->transmitted += size;
        state->inFlight.erase(part);
        if (progress)
            progress(state->transmitted, length);
        done.TrySetResult();
    } catch (...) {
        state->abort = true;
        done.TrySetException(std::current_exception());
    }
    permit.Release();
}

} // namespace Halyard
