#include "halyard/util/stream.h"

#include "halyard/util/errors.h"

namespace Halyard {

int64_t IStream::Length() const {
    throw NotImplementedError("Stream does not support seeking.");
}
int64_t IStream::Position() const {
    throw NotImplementedError("Stream does not support seeking.");
}
void IStream::Seek(int64_t) {
    throw NotImplementedError("Stream does not support seeking.");
}
void IStream::SetLength(int64_t) {
    throw NotImplementedError("Stream does not support seeking.");
}
size_t IStream::ReadSomeNow(std::span<uint8_t>) {
    throw NotImplementedError("Stream does not read without waiting.");
}

boost::asio::awaitable<size_t> IndirectStream::ReadSomeAsync(std::span<uint8_t> buffer) {
    co_return co_await inner_->ReadSomeAsync(buffer);
}

boost::asio::awaitable<void> IndirectStream::WriteAsync(std::span<const uint8_t> data) {
    co_await inner_->WriteAsync(data);
}

namespace Helpers {

boost::asio::awaitable<size_t> FullReadAsync(IStream& stream, std::span<uint8_t> buffer,
                                             CancellationToken token) {
    size_t offset = 0;
    while (offset < buffer.size()) {
        token.ThrowIfCancelled();
        size_t count = co_await stream.ReadSomeAsync(buffer.subspan(offset));
        if (count == 0)
            co_return offset;
        offset += count;
    }
    co_return buffer.size();
}

size_t FullReadNow(IStream& stream, std::span<uint8_t> buffer) {
    size_t offset = 0;
    while (offset < buffer.size()) {
        size_t count = stream.ReadSomeNow(buffer.subspan(offset));
        if (count == 0)
            return offset;
        offset += count;
    }
    return buffer.size();
}

} // namespace Helpers

} // namespace Halyard
