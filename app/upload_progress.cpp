#include "app/upload_progress.h"

#include "halyard/util/log.h"

namespace Brightwave {

void UploadProgress::Report(int64_t transmitted, int64_t total) {
    if (total <= 0) {
        // The length is unknown until the end: report each further mebibyte tenfold apart instead.
        int tenth = static_cast<int>(transmitted / (5 << 20));
        if (tenth > lastTenth_) {
            lastTenth_ = tenth;
            Halyard::Logf(2, "Uploading {}: {} bytes sent", fileName_, transmitted);
        }
        return;
    }
    int tenth = static_cast<int>(transmitted * 10 / total);
    if (tenth <= lastTenth_)
        return;
    lastTenth_ = tenth;
    Halyard::Logf(2, "Uploading {}: {}% ({} of {} bytes)", fileName_, transmitted * 100 / total, transmitted,
                  total);
}

} // namespace Brightwave
