#pragma once
// The consumer's own util/async.h, found first through its -Isrc: the library's headers must not
// pick it up in place of their own.

namespace Consumer {

inline int PendingJobs() {
    return 0;
}

} // namespace Consumer
