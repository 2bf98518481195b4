#include "testdc/gzip.h"

#include "halyard/util/errors.h"
#include "testdc/answers.h"

#include <zlib.h>

namespace HalyardTestDC {

std::optional<std::vector<uint8_t>> GzipPack(std::span<const uint8_t> body, bool evenIfLarger) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::vector<uint8_t> packed(deflateBound(&zs, body.size()) + 32);
    zs.next_in = const_cast<Bytef*>(body.data());
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = packed.data();
    zs.avail_out = static_cast<uInt>(packed.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    packed.resize(produced);
    if (!evenIfLarger && packed.size() + 8 >= body.size())
        return std::nullopt;
    WireWriter w;
    w.UInt(Ctor::GzipPacked).Bytes(packed);
    return w.Take();
}

std::vector<uint8_t> GzipInflate(std::span<const uint8_t> packed) {
    try {
        return TL::Serialization::InflateGzip(packed);
    } catch (const Halyard::FormatError& e) {
        // The callers drop the message or the request on a GzipError, as on any malformed one.
        throw GzipError(e.what());
    }
}

} // namespace HalyardTestDC
