#include "halyard/session/session.h"

#include "halyard/util/random.h"

#include <openssl/sha.h>

namespace Halyard {

int64_t ComputeAuthKeyId(std::span<const uint8_t> authKey) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(authKey.data(), authKey.size(), digest);
    uint64_t value = 0;
    for (int i = 19; i >= 12; --i)
        value = (value << 8) | digest[i];
    return static_cast<int64_t>(value);
}

Session::DCSession::DCSession() : Id(Helpers::RandomLong()) {}

bool Session::DCSession::CheckNewMsgId(int64_t msgId) {
    constexpr int Size = 512;
    if (!RecentMsgIds) {
        // The floor: nothing older than 300 s before the first id of this run is accepted.
        RecentMsgIds = std::make_unique<std::array<int64_t, Size>>();
        auto& ring = *RecentMsgIds;
        ring.fill(msgId - 300LL * (1LL << 32));
        ring[0] = msgId;
        RecentMsgIdsPos = 0;
        return true;
    }
    auto& ring = *RecentMsgIds;
    if (msgId > ring[RecentMsgIdsPos]) {
        RecentMsgIdsPos = (RecentMsgIdsPos + 1) % Size;
        ring[RecentMsgIdsPos] = msgId;
        return true;
    }
    int oldest = (RecentMsgIdsPos + 1) % Size;
    if (ring[oldest] >= msgId)
        return false;
    int lo = 0, hi = Size - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int64_t entry = ring[(oldest + mid) % Size];
        if (entry == msgId)
            return false;
        if (msgId < entry)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    // The entries above msgId move one place towards the new end and the oldest drops out.
    RecentMsgIdsPos = oldest;
    int target = (oldest + lo) % Size;
    for (int pos = oldest; pos != target;) {
        int prev = (pos + Size - 1) % Size;
        ring[pos] = ring[prev];
        pos = prev;
    }
    ring[target] = msgId;
    return true;
}

} // namespace Halyard
