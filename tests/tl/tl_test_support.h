#pragma once
// Small helpers for the TL tests: wire bytes from words, gzip, and a recording stand-in for the
// client.

#include "halyard/tl/invoker.h"
#include "halyard/tl/writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace TLTest {

inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    TL::Writer w;
    for (auto v : words)
        w.WriteUInt32(v);
    return w.Take();
}

inline std::vector<uint8_t> Bytes(const TL::IObject& object) {
    TL::Writer w;
    object.WriteTL(w);
    return w.Take();
}

// The data as one gzip member (RFC 1952), as servers pack payloads.
inline std::vector<uint8_t> Gzip(std::span<const uint8_t> data, int level = Z_BEST_COMPRESSION) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, data.size()) + 32);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Records every request and answers each with a fixed value.
class RecordingInvoker final : public TL::IInvoker {
public:
    std::vector<TL::MethodPtr> sent;
    std::vector<bool> bare;
    TL::Value answer;

    boost::asio::awaitable<TL::Value> Invoke(TL::MethodPtr request) override {
        sent.push_back(std::move(request));
        bare.push_back(false);
        co_return answer;
    }
    boost::asio::awaitable<TL::Value> InvokeBare(TL::MethodPtr request) override {
        sent.push_back(std::move(request));
        bare.push_back(true);
        co_return answer;
    }
};

} // namespace TLTest
