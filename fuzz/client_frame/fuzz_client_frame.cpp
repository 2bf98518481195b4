// The client's message layer (MessageLayer::Read) over hostile frames with a fixed authorization key and
// session, three ways picked by the first byte:
//   0  arbitrary bytes as the frame;
//   1  an unencrypted frame (key id 0) around arbitrary bytes, as during the key exchange;
//   2  an arbitrary body (service message, container, rpc_result ...) that the server encrypts
//      properly for this session, with a fresh odd msg_id, so it reaches the container and
//      rpc_result readers. No request is pending (the client offers no way to place one without a
//      connection), so results take the path of answers to unknown requests.
// A frame may be refused with the library's exceptions; nothing else may escape.
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/tl_dictionary.h"
#include "halyard/client/client.h"
#include "halyard/client/internal.h"
#include "halyard/crypto/envelope.h"
#include "halyard/crypto/hash.h"
#include "halyard/session/session_stream.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/errors.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace Halyard;
using HalyardFuzz::Input;

constexpr int64_t SessionId = 0x0123456789abcdef;
constexpr int64_t Salt = 0x7766554433221100;

const std::vector<uint8_t>& AuthKey() {
    static const std::vector<uint8_t> key = [] {
        std::vector<uint8_t> k(256);
        for (size_t i = 0; i < k.size(); ++i)
            k[i] = static_cast<uint8_t>(i * 73 + 11);
        return k;
    }();
    return key;
}

ConfigCallback Config() {
    return [](const std::string& key) -> std::optional<std::string> {
        if (key == "api_id")
            return "424242";
        if (key == "api_hash")
            return "7e57dc0000000000000000000000a5c1";
        if (key == "server_address")
            return "2>127.0.0.1:1";
        return std::nullopt;
    };
}

std::vector<uint8_t> Le(int64_t v, int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<uint8_t>(uint64_t(v) >> (8 * i)));
    return out;
}

// A fresh odd msg_id of the current server time, as a server would stamp its message.
int64_t ServerMsgId(uint8_t low) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    static uint32_t counter = 0;
    return (seconds << 32) | int64_t(++counter) << 8 | (low & 0xfc) | 1;
}

void Read(MessageLayer& layer, std::span<const uint8_t> frame) {
    try {
        for (const auto& result : layer.Read(frame, {}).results)
            MessageLayer::Complete(result);
    } catch (const HalyardException&) { // includes RpcException for transport error codes
    } catch (const EndOfStreamError&) {
    } catch (const InvalidCastError&) {
    } catch (const NotImplementedError&) {
    } catch (const FormatError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HalyardFuzz::SilenceLog();
    HalyardFuzz::WriteTLDictionaryIfAsked();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    uint8_t mode = in.Byte() % 3;
    boost::asio::io_context io;
    Client client(io.get_executor(), Config(), std::make_unique<MemorySessionStream>());
    auto dc = client.CurrentDcSession();
    FUZZ_CHECK(dc != nullptr);
    MessageLayer layer(client.CurrentDcSession(), [] { return std::string("2"); });
    dc->Id = SessionId;
    dc->Salt = Salt;
    if (mode != 1) {
        dc->AuthKey = AuthKey();
        dc->AuthKeyId = ComputeAuthKeyId(dc->AuthKey);
    }

    if (mode == 0) {
        Read(layer, in.Rest());
    } else if (mode == 1) {
        std::vector<uint8_t> frame(8, 0);
        auto rest = in.Rest();
        frame.insert(frame.end(), rest.begin(), rest.end());
        Read(layer, frame);
    } else {
        uint8_t flags = in.Byte();
        uint8_t seqno = in.Byte();
        (void)in.Byte(); // kept so the seeds stay valid: once picked the pending request's type
        // Whole words: a length that is not one is refused before the body is looked at.
        auto rest = in.Rest();
        std::vector<uint8_t> body(rest.begin(), rest.end());
        body.resize((body.size() + 3) / 4 * 4, 0);
        std::vector<uint8_t> plain;
        for (auto part : {Le((flags & 1) ? Salt ^ 1 : Salt, 8), Le(SessionId, 8), Le(ServerMsgId(flags), 8),
                          Le(seqno, 4), Le(int64_t(body.size()), 4)})
            plain.insert(plain.end(), part.begin(), part.end());
        plain.insert(plain.end(), body.begin(), body.end());
        Sha256 sha;
        auto packet = Encryption::EncryptMessagePacket(plain, dc->AuthKeyId, dc->AuthKey,
                                                       Encryption::ServerToClient, sha);
        Read(layer, packet);
    }
    // What the frame made ready to run (update deliveries) runs, and the disposal as far as it
    // gets without waiting: a timer or the network (a future-salts request) would cost seconds per
    // input, and the frame has been decoded by then. The rest goes with the io_context.
    // (Client::Dispose() would wait for an io_context that nobody runs.)
    boost::asio::co_spawn(io, client.DisposeAsync(), boost::asio::detached);
    for (int i = 0; i < 100; ++i)
        io.poll();
    return 0;
}
