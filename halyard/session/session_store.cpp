#include "halyard/session/session_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Halyard {

namespace {

int32_t ReadInt32(const uint8_t* p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return static_cast<int32_t>(v);
}

void WriteInt32(uint8_t* p, int32_t value) {
    auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

SessionStore::SessionStore(const std::string& path) : path_(path) {
    // The file holds authorization keys: only the owner may read it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        ThrowErrno(errno, "Cannot open session file \"" + path + "\"");
    // Two writers would overwrite each other's blocks and headers; refuse the second one.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK)
            ThrowErrno(error, "Session file \"" + path + "\" is in use by another client or process");
        ThrowErrno(error, "Cannot lock session file \"" + path + "\"");
    }
    uint8_t header[8];
    ssize_t got = 0;
    while (got < 8) {
        ssize_t n = ::pread(fd_, header + got, 8 - got, got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    if (got == 8) {
        int32_t p = ReadInt32(header);
        int32_t n = ReadInt32(header + 4);
        position_ = p;
        current_ = p;
        length_ = n;
        // A crash before the first header leaves zeros there; the next block still starts at 8,
        // never over the header itself.
        nextWrite_ = std::max<int64_t>(8, int64_t(p) + n);
    }
}

SessionStore::~SessionStore() {
    Close();
}

void SessionStore::Close() {
    if (fd_ >= 0) {
        ::close(fd_); // releases the lock
        fd_ = -1;
    }
}

size_t SessionStore::Read(std::span<uint8_t> buffer) {
    if (fd_ < 0)
        throw std::system_error(EBADF, std::generic_category(), "Session file \"" + path_ + "\" is closed");
    if (position_ < 0)
        return 0;
    size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, position_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ThrowErrno(errno, "Cannot read session file \"" + path_ + "\"");
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
        position_ += n;
    }
    return done;
}

void SessionStore::WriteAll(std::span<const uint8_t> data, int64_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ThrowErrno(errno, "Cannot write session file \"" + path_ + "\"");
        done += static_cast<size_t>(n);
    }
    position_ = offset + int64_t(done);
}

void SessionStore::SyncData() {
    while (::fdatasync(fd_) != 0) {
        if (errno != EINTR)
            ThrowErrno(errno, "Cannot flush session file \"" + path_ + "\"");
    }
}

void SessionStore::Write(std::span<const uint8_t> block) {
    if (fd_ < 0)
        throw std::system_error(EBADF, std::generic_category(), "Session file \"" + path_ + "\" is closed");
    auto count = static_cast<int64_t>(block.size());
    if (count > INT32_MAX)
        throw std::overflow_error("session block too large");
    // Back to the front once the file has grown to about three blocks, unless the front is where
    // the current block lies: overwriting it before the header moves would lose the only good copy.
    if (nextWrite_ > 3 * count && !(length_ > 0 && 8 < current_ + length_ && current_ < 8 + count))
        nextWrite_ = 8;
    if (nextWrite_ + count > INT32_MAX)
        throw std::overflow_error("session file offset too large");
    int64_t offset = nextWrite_;
    WriteAll(block, offset);
    // The block must be on disk before a header names it, and the header after it.
    SyncData();
    uint8_t header[8];
    WriteInt32(header, static_cast<int32_t>(offset));
    WriteInt32(header + 4, static_cast<int32_t>(count));
    nextWrite_ = offset + count;
    WriteAll(header, 0);
    SyncData();
    current_ = offset;
    length_ = count;
}

} // namespace Halyard
