#pragma once
// Choosing data-centre addresses and DC sessions from the session's state: the ranking of the DC
// options received from the server, the DC session to use for a DC number, whether a DC session is
// the main one, and the session and main DC session a new client starts with.

#include "halyard/client/config.h"
#include "halyard/session/session.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Halyard {

// The dcOption flag bits.
namespace DcOptionFlags {
constexpr uint32_t Ipv6 = 1u << 0;
constexpr uint32_t MediaOnly = 1u << 1;
constexpr uint32_t TcpoOnly = 1u << 2;
constexpr uint32_t Cdn = 1u << 3;
constexpr uint32_t Static = 1u << 4;
constexpr uint32_t ThisPortOnly = 1u << 5;
constexpr uint32_t HasSecret = 1u << 10;
} // namespace DcOptionFlags

uint32_t FlagsOf(const TL::DcOption& option);

// The session's DcOptions for DC dcId ranked for the wanted flags (nothing when it has none):
// with MediaOnly wanted, the options of that id that are neither TcpoOnly nor Cdn, media-only ones
// first, then by (flags ^ wanted) ascending, each non-media one returned as a copy with MediaOnly
// added; otherwise the options with none of MediaOnly, TcpoOnly, Cdn, by (flags ^ wanted). Ties
// keep the list order. The stored options are never changed.
std::vector<std::shared_ptr<TL::DcOption>> GetDcOptions(const Session& session, int32_t dcId, uint32_t flags);

// The DC session for DC number dc (negative for a media-only DC) with the wanted option flags:
// an owned or matching keyed entry as it is; a keyed entry under -dc with matching flags moved to
// dc; otherwise a DC session (sharing the key of the entry under -dc when there is one) given the
// best ranked option and stored under dc. Without a key the request falls back to the plain DC
// (media bit cleared, dc made positive). Throws HalyardException
// "Could not find adequate dc_option for DC <dc>" when no option fits.
std::shared_ptr<DCSession> GetOrCreateDCSession(Session& session, int32_t dc, uint32_t flags);

// True unless the DC session's data centre is known and is media-only or not the session's main DC.
bool IsMainDC(const Session& session, const DCSession* dcSession);

// Construction steps that need no Client: read the key, open a SessionStore on
// Config("session_pathname") when no stream is given, load or create the session, set its ApiId
// from Config("api_id") when it has none, and pick the main DC's DCSession or a new one (not
// stored in the session). The caller binds the DC session (Owner) and logs its start-up line.
struct ClientSession {
    std::shared_ptr<Halyard::Session> Session;
    std::shared_ptr<DCSession> DcSession;
    std::optional<std::string> ApiHash; // the API hash when it served as the session key
};
ClientSession OpenClientSession(const ConfigCallback& callback,
                                std::unique_ptr<ISessionStream> stream = nullptr);

} // namespace Halyard
