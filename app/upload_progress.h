#pragma once
// Upload progress for people watching a release pipeline: at most one line per 10 % per file.

#include <cstdint>
#include <string>

namespace Brightwave {

class UploadProgress {
public:
    explicit UploadProgress(std::string fileName) : fileName_(std::move(fileName)) {}

    // Called with the bytes acknowledged so far and the total (-1 when unknown); logs at level 2
    // when a new tenth is reached. Safe to call with values that only grow.
    void Report(int64_t transmitted, int64_t total);

private:
    std::string fileName_;
    int lastTenth_ = 0;
};

} // namespace Brightwave
