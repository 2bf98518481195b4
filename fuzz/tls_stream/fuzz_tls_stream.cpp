// The fake-TLS side of an "ee" proxy over hostile bytes, four ways picked by the first byte:
//   0  the record reader against a plain model of application-data records, with short reads;
//   1  the client's check of a server answer made of arbitrary bytes;
//   2  a genuine server answer with bytes flipped: the check may only pass when nothing it
//      consumed was changed;
//   3  the data centre's checks of a ClientHello, arbitrary and genuine-with-flips.
#include "fuzz/support/fuzz_support.h"
#include "halyard/crypto/tls_stream.h"
#include "halyard/util/errors.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using Halyard::TlsStream;
using HalyardFuzz::Input;
using HalyardFuzz::MemoryStream;

const std::vector<uint8_t> Key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                  0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const std::vector<uint8_t> Domain = {'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};

std::vector<size_t> Chunks(Input& in) {
    std::vector<size_t> chunks;
    for (int i = in.Byte() % 5; i > 0; --i)
        chunks.push_back(in.Byte());
    return chunks;
}

struct Flip {
    size_t at;
    uint8_t mask;
};

std::vector<Flip> Flips(Input& in, size_t limit) {
    std::vector<Flip> flips;
    for (int i = in.Byte() % 4; i > 0 && limit > 0; --i) {
        size_t at = (size_t(in.Byte()) << 8 | in.Byte()) % limit;
        uint8_t mask = in.Byte();
        if (mask)
            flips.push_back({at, mask});
    }
    return flips;
}

void RecordReader(Input& in) {
    auto chunks = Chunks(in);
    size_t readSize = in.Byte() + 1;
    auto wire = in.Rest();

    // The model: whole headers of 17 03 03, then up to their length of payload; a partial header
    // or payload is the end of the stream, any other header a failure.
    std::vector<uint8_t> expected;
    bool expectFailure = false;
    for (size_t pos = 0; pos + 5 <= wire.size();) {
        if (wire[pos] != 0x17 || wire[pos + 1] != 0x03 || wire[pos + 2] != 0x03) {
            expectFailure = true;
            break;
        }
        size_t length = size_t(wire[pos + 3]) << 8 | wire[pos + 4];
        pos += 5;
        size_t take = std::min(length, wire.size() - pos);
        expected.insert(expected.end(), wire.begin() + pos, wire.begin() + pos + take);
        pos += take;
    }

    TlsStream tls(std::make_unique<MemoryStream>(std::vector<uint8_t>(wire.begin(), wire.end()), chunks));
    std::vector<uint8_t> got;
    bool failed = false;
    try {
        HalyardFuzz::Run([&]() -> boost::asio::awaitable<int> {
            std::vector<uint8_t> buffer(readSize);
            for (;;) {
                size_t n = co_await tls.ReadSomeAsync(buffer);
                FUZZ_CHECK(n <= buffer.size());
                if (n == 0)
                    break;
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            }
            co_return 0;
        }());
    } catch (const Halyard::HalyardException&) {
        failed = true;
    }
    FUZZ_CHECK(failed == expectFailure);
    FUZZ_CHECK(got == expected);
}

bool Handshake(std::unique_ptr<MemoryStream> stream) {
    try {
        auto tls = HalyardFuzz::Run(TlsStream::HandshakeAsync(std::move(stream), Key, Domain));
        FUZZ_CHECK(tls != nullptr);
        return true;
    } catch (const Halyard::HalyardException&) {
        return false;
    }
}

// What the server side saw and sent; it outlives the stream, which a failed handshake destroys.
struct Observed {
    std::vector<uint8_t> genuine, sent;
    size_t consumed = 0;
};

// Answers the ClientHello once it has been written: a genuine server answer, then flipped.
class ServerSide : public MemoryStream {
public:
    ServerSide(std::vector<size_t> chunks, size_t appDataLength, std::vector<Flip> flips,
               std::shared_ptr<Observed> observed)
        : MemoryStream({}, std::move(chunks)), appDataLength_(appDataLength), flips_(std::move(flips)),
          observed_(std::move(observed)) {}

    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        if (!answered_) {
            answered_ = true;
            const auto& hello = Written();
            FUZZ_CHECK(hello.size() == 517);
            observed_->genuine = Halyard::TlsServerHello(std::span(hello).subspan(11, 32), Key,
                                                         std::span(hello).subspan(44, 32), appDataLength_);
            observed_->sent = observed_->genuine;
            for (const auto& f : flips_)
                observed_->sent[f.at % observed_->sent.size()] ^= f.mask;
            Feed(observed_->sent);
        }
        size_t n = co_await MemoryStream::ReadSomeAsync(buffer);
        observed_->consumed = Consumed();
        co_return n;
    }

private:
    size_t appDataLength_;
    std::vector<Flip> flips_;
    std::shared_ptr<Observed> observed_;
    bool answered_ = false;
};

void FlippedAnswer(Input& in) {
    auto chunks = Chunks(in);
    size_t appDataLength = in.Byte() * 8;
    // 127 bytes of server hello record, 11 of ChangeCipherSpec and application-data header.
    auto flips = Flips(in, 138 + appDataLength);
    auto observed = std::make_shared<Observed>();
    if (Handshake(std::make_unique<ServerSide>(chunks, appDataLength, flips, observed))) {
        // Only an answer whose consumed part is the genuine one may pass.
        FUZZ_CHECK(observed->consumed == observed->genuine.size());
        FUZZ_CHECK(observed->sent == observed->genuine);
    } else {
        FUZZ_CHECK(observed->sent != observed->genuine);
    }
}

void ClientHelloChecks(Input& in) {
    if (in.Byte() & 1) {
        auto hello = in.Rest();
        auto domain = Halyard::TlsClientHelloDomain(hello);
        if (domain)
            FUZZ_CHECK(domain->size() <= hello.size());
        (void)Halyard::CheckTlsClientHello(hello, Key);
        try {
            std::vector<uint8_t> wire(hello.begin(), hello.end());
            wire.insert(wire.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
            (void)HalyardFuzz::Run(
                TlsStream::AcceptAsync(std::make_unique<MemoryStream>(wire, std::vector<size_t>{}), Key));
        } catch (const Halyard::HalyardException&) {
        }
        return;
    }
    auto domainBytes = in.Take(in.Byte() % (TlsStream::MaxDomainLength + 1));
    std::vector<uint8_t> domain(domainBytes.begin(), domainBytes.end());
    auto hello = TlsStream::TlsClientHello(Key, domain);
    FUZZ_CHECK(hello.size() == 517);
    auto found = Halyard::TlsClientHelloDomain(hello);
    FUZZ_CHECK(found && *found == domain);
    auto flips = Flips(in, hello.size());
    bool outsideTime = false; // the last 4 bytes of the random carry the time, not the MAC
    for (const auto& f : flips) {
        hello[f.at] ^= f.mask;
        if (f.at < 11 + 28 || f.at >= 11 + 32)
            outsideTime = true;
    }
    auto check = Halyard::CheckTlsClientHello(hello, Key);
    if (outsideTime) {
        // A flip may cancel another at the same place; only then may the check still pass.
        bool changed = false;
        std::vector<uint8_t> delta(hello.size());
        for (const auto& f : flips)
            delta[f.at] ^= f.mask;
        for (size_t i = 0; i < delta.size(); ++i)
            if (delta[i] && (i < 11 + 28 || i >= 11 + 32))
                changed = true;
        FUZZ_CHECK(!check || !changed);
    } else {
        FUZZ_CHECK(check.has_value());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HalyardFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    switch (in.Byte() % 4) {
    case 0:
        RecordReader(in);
        break;
    case 1: {
        auto chunks = Chunks(in);
        auto rest = in.Rest();
        Handshake(std::make_unique<MemoryStream>(std::vector<uint8_t>(rest.begin(), rest.end()), chunks));
        break;
    }
    case 2:
        FlippedAnswer(in);
        break;
    default:
        ClientHelloChecks(in);
        break;
    }
    return 0;
}
