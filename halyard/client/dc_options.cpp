#include "halyard/client/dc_options.h"

#include "halyard/session/session_store.h"
#include "halyard/tl/schema/types.h"
#include "halyard/util/errors.h"

#include <algorithm>
#include <cstdlib>

namespace Halyard {

uint32_t FlagsOf(const TL::DcOption& option) {
    return static_cast<uint32_t>(option.flags);
}

std::vector<std::shared_ptr<TL::DcOption>> GetDcOptions(const Session& session, int32_t dcId,
                                                        uint32_t flags) {
    std::vector<std::shared_ptr<TL::DcOption>> ranked;
    if (!session.DcOptions)
        return ranked;
    bool media = (flags & DcOptionFlags::MediaOnly) != 0;
    uint32_t excluded = DcOptionFlags::TcpoOnly | DcOptionFlags::Cdn | (media ? 0 : DcOptionFlags::MediaOnly);
    for (auto& option : *session.DcOptions)
        if (option && option->id == dcId && (FlagsOf(*option) & excluded) == 0)
            ranked.push_back(option);
    auto rank = [&](const std::shared_ptr<TL::DcOption>& option) {
        uint32_t f = FlagsOf(*option);
        // Media-only options first when media is wanted, then the closest flags.
        uint64_t notMedia = media && (f & DcOptionFlags::MediaOnly) == 0 ? 1 : 0;
        return notMedia << 32 | (f ^ flags);
    };
    std::stable_sort(ranked.begin(), ranked.end(), [&](auto& a, auto& b) { return rank(a) < rank(b); });
    if (media)
        for (auto& option : ranked)
            if ((FlagsOf(*option) & DcOptionFlags::MediaOnly) == 0) {
                auto copy = std::make_shared<TL::DcOption>(*option);
                copy->flags = static_cast<decltype(copy->flags)>(FlagsOf(*option) | DcOptionFlags::MediaOnly);
                option = std::move(copy);
            }
    return ranked;
}

std::shared_ptr<DCSession> GetOrCreateDCSession(Session& session, int32_t dc, uint32_t flags) {
    std::shared_ptr<DCSession> candidate;
    auto& sessions = session.DCSessions;
    if (auto found = sessions.find(dc); found != sessions.end() && found->second) {
        auto& existing = found->second;
        if (!existing->AuthKey.empty() &&
            (existing->Owner || (existing->DataCenter && FlagsOf(*existing->DataCenter) == flags)))
            return existing;
        candidate = existing;
        // A media side that lost its key shares the plain side's again, rather than making its own.
        if (candidate->AuthKey.empty() && dc < 0)
            if (auto plain = sessions.find(-dc);
                plain != sessions.end() && plain->second && !plain->second->AuthKey.empty()) {
                candidate->AuthKey = plain->second->AuthKey;
                candidate->AuthKeyId = plain->second->AuthKeyId;
                candidate->UserId = plain->second->UserId;
            }
    } else if (auto other = sessions.find(-dc);
               other != sessions.end() && other->second && !other->second->AuthKey.empty()) {
        std::shared_ptr<DCSession> keyed = other->second;
        if (keyed->DataCenter && FlagsOf(*keyed->DataCenter) == flags) {
            sessions.erase(other);
            sessions[dc] = keyed;
            return keyed;
        }
        candidate = std::make_shared<DCSession>();
        candidate->AuthKey = keyed->AuthKey;
        candidate->AuthKeyId = keyed->AuthKeyId;
        candidate->UserId = keyed->UserId;
    }
    if (!candidate || candidate->AuthKey.empty()) {
        // A new key is made on the plain DC; the media side needs one it can share.
        flags &= ~DcOptionFlags::MediaOnly;
        if (dc < 0)
            dc = -dc;
    }
    auto options = GetDcOptions(session, std::abs(dc), flags);
    if (options.empty())
        throw HalyardException("Could not find adequate dc_option for DC " + std::to_string(dc));
    if (!candidate)
        candidate = std::make_shared<DCSession>();
    candidate->DataCenter = options.front();
    sessions[dc] = candidate;
    return candidate;
}

bool IsMainDC(const Session& session, const DCSession* dcSession) {
    if (!dcSession || !dcSession->DataCenter)
        return true;
    const auto& dataCenter = *dcSession->DataCenter;
    return (FlagsOf(dataCenter) & DcOptionFlags::MediaOnly) == 0 && dataCenter.id == session.MainDC;
}

ClientSession OpenClientSession(const ConfigCallback& callback, std::unique_ptr<ISessionStream> stream) {
    ClientSession result;
    SessionKey key = ReadSessionKey(callback);
    result.ApiHash = std::move(key.ApiHash);
    if (!stream)
        stream = std::make_unique<SessionStore>(Config(callback, "session_pathname"));
    result.Session = Session::LoadOrCreate(std::move(stream), key.Bytes);
    std::fill(key.Bytes.begin(), key.Bytes.end(), 0);
    Session& session = *result.Session;
    if (session.ApiId == 0)
        session.ApiId = ParseInt32(Config(callback, "api_id"));
    if (session.MainDC != 0) {
        auto found = session.DCSessions.find(session.MainDC);
        if (found != session.DCSessions.end())
            result.DcSession = found->second;
    }
    if (!result.DcSession)
        result.DcSession = std::make_shared<DCSession>();
    return result;
}

} // namespace Halyard
