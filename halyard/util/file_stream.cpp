#include "halyard/util/file_stream.h"

#include "halyard/util/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace Halyard {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

} // namespace

FileStream::FileStream(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        ThrowErrno("Could not open file", path);
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        errno = EISDIR;
        ThrowErrno("Could not open file", path);
    }
}

FileStream::~FileStream() {
    Close();
}

void FileStream::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int64_t FileStream::Length() const {
    if (fd_ < 0)
        throw ObjectDisposedError("FileStream");
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        ThrowErrno("Could not read the length of", path_);
    return info.st_size;
}

void FileStream::Seek(int64_t position) {
    if (fd_ < 0)
        throw ObjectDisposedError("FileStream");
    if (position < 0)
        throw std::out_of_range("Negative stream position");
    position_ = position;
}

boost::asio::awaitable<size_t> FileStream::ReadSomeAsync(std::span<uint8_t> buffer) {
    // Local files read fast enough that a blocking pread inside the coroutine is the simple choice.
    co_return ReadSomeNow(buffer);
}

size_t FileStream::ReadSomeNow(std::span<uint8_t> buffer) {
    if (fd_ < 0)
        throw ObjectDisposedError("FileStream");
    for (;;) {
        ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), position_);
        if (n >= 0) {
            position_ += n;
            return static_cast<size_t>(n);
        }
        if (errno != EINTR)
            ThrowErrno("Could not read file", path_);
    }
}

boost::asio::awaitable<void> FileStream::WriteAsync(std::span<const uint8_t>) {
    throw NotImplementedError("FileStream is read-only");
    co_return;
}

int64_t MemoryStream::Length() const {
    if (!seekable_)
        throw NotImplementedError("Stream does not support seeking.");
    return static_cast<int64_t>(data_.size());
}

int64_t MemoryStream::Position() const {
    if (!seekable_)
        throw NotImplementedError("Stream does not support seeking.");
    return static_cast<int64_t>(position_);
}

void MemoryStream::Seek(int64_t position) {
    if (!seekable_)
        throw NotImplementedError("Stream does not support seeking.");
    if (position < 0)
        throw std::out_of_range("Negative stream position");
    position_ = static_cast<size_t>(position);
}

boost::asio::awaitable<size_t> MemoryStream::ReadSomeAsync(std::span<uint8_t> buffer) {
    co_return ReadSomeNow(buffer);
}

size_t MemoryStream::ReadSomeNow(std::span<uint8_t> buffer) {
    if (closed_)
        throw ObjectDisposedError("MemoryStream");
    size_t n = position_ >= data_.size() ? 0 : std::min(buffer.size(), data_.size() - position_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
    position_ += n;
    return n;
}

boost::asio::awaitable<void> MemoryStream::WriteAsync(std::span<const uint8_t> data) {
    if (closed_)
        throw ObjectDisposedError("MemoryStream");
    if (position_ > data_.size())
        data_.resize(position_);
    size_t overlap = std::min(data.size(), data_.size() - position_);
    std::copy_n(data.begin(), overlap, data_.begin() + static_cast<std::ptrdiff_t>(position_));
    data_.insert(data_.end(), data.begin() + static_cast<std::ptrdiff_t>(overlap), data.end());
    position_ += data.size();
    co_return;
}

} // namespace Halyard
