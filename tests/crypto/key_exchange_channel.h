#pragma once
// A key-exchange channel that hands each request, serialized by hand, to an in-process
// AuthKeyServer and reads its answer back - the scripted server of the exchange tests.

#include "halyard/crypto/auth_key_exchange.h"
#include "halyard/tl/invoker.h"
#include "halyard/tl/serialization.h"
#include "halyard/util/errors.h"
#include "testdc/auth_key_server.h"

#include <functional>

namespace HalyardTest {

class ServerChannel : public Halyard::Encryption::IKeyExchangeChannel {
public:
    explicit ServerChannel(HalyardTestDC::AuthKeyServer& server) : server_(server) {}

    int requests = 0;
    int64_t sentFingerprint = 0;
    std::function<void(Halyard::Encryption::ServerDHParamsAnswer&)> tamperDHParams;

    boost::asio::awaitable<Halyard::Encryption::ResPQAnswer> ReqPqMulti(const TL::Int128& nonce) override {
        ++requests;
        TL::Writer w;
        w.WriteUInt32(0xbe7e8ef1);
        w.WriteInt128(nonce);
        auto answer = server_.HandleRequest(w.Data());
        TL::Reader r(answer);
        Halyard::Encryption::ResPQAnswer out;
        if (r.ReadUInt32() != 0x05162463)
            throw std::runtime_error("not resPQ");
        out.nonce = r.ReadInt128();
        out.serverNonce = r.ReadInt128();
        out.pq = TL::Serialization::ReadTLBytes(r);
        r.ReadUInt32();
        int count = r.ReadInt32();
        for (int i = 0; i < count; ++i)
            out.fingerprints.push_back(r.ReadInt64());
        co_return out;
    }

    boost::asio::awaitable<Halyard::Encryption::ServerDHParamsAnswer>
    ReqDHParams(const TL::Int128& nonce, const TL::Int128& serverNonce, const std::vector<uint8_t>& p,
                const std::vector<uint8_t>& q, int64_t fingerprint,
                const std::vector<uint8_t>& encrypted) override {
        ++requests;
        sentFingerprint = fingerprint;
        TL::Writer w;
        w.WriteUInt32(0xd712e4be);
        w.WriteInt128(nonce);
        w.WriteInt128(serverNonce);
        TL::Serialization::WriteTLBytes(w, p);
        TL::Serialization::WriteTLBytes(w, q);
        w.WriteInt64(fingerprint);
        TL::Serialization::WriteTLBytes(w, encrypted);
        auto answer = server_.HandleRequest(w.Data());
        TL::Reader r(answer);
        Halyard::Encryption::ServerDHParamsAnswer out;
        out.ok = r.ReadUInt32() == 0xd0e8075c;
        out.nonce = r.ReadInt128();
        out.serverNonce = r.ReadInt128();
        if (out.ok)
            out.encryptedAnswer = TL::Serialization::ReadTLBytes(r);
        if (tamperDHParams)
            tamperDHParams(out);
        co_return out;
    }

    boost::asio::awaitable<Halyard::Encryption::DhGenAnswer>
    SetClientDHParams(const TL::Int128& nonce, const TL::Int128& serverNonce,
                      const std::vector<uint8_t>& encrypted) override {
        ++requests;
        TL::Writer w;
        w.WriteUInt32(0xf5045f1f);
        w.WriteInt128(nonce);
        w.WriteInt128(serverNonce);
        TL::Serialization::WriteTLBytes(w, encrypted);
        auto answer = server_.HandleRequest(w.Data());
        TL::Reader r(answer);
        using Kind = Halyard::Encryption::DhGenAnswer::Kind;
        Halyard::Encryption::DhGenAnswer out;
        uint32_t ctor = r.ReadUInt32();
        out.kind = ctor == 0x3bcbf734 ? Kind::Ok : ctor == 0x46dc1fb9 ? Kind::Retry : Kind::Fail;
        out.nonce = r.ReadInt128();
        out.serverNonce = r.ReadInt128();
        out.newNonceHash = r.ReadInt128();
        co_return out;
    }

private:
    HalyardTestDC::AuthKeyServer& server_;
};

// The client's side of InvokeBare in miniature: the request is written by its generated writer,
// the answer read back through the constructor table.
class ServerInvoker : public TL::IInvoker {
public:
    explicit ServerInvoker(HalyardTestDC::AuthKeyServer& server) : server_(server) {}
    std::vector<std::string> requestTypes;

    boost::asio::awaitable<TL::Value> Invoke(TL::MethodPtr) override {
        throw Halyard::HalyardException("no encrypted requests during the key exchange");
    }
    boost::asio::awaitable<TL::Value> InvokeBare(TL::MethodPtr request) override {
        requestTypes.emplace_back(request->TypeName());
        TL::Writer writer;
        request->WriteTL(writer);
        auto answer = server_.HandleRequest(writer.Data());
        TL::Reader reader(answer);
        auto object = TL::Serialization::ReadTLObject(reader);
        if (!reader.AtEnd())
            throw std::runtime_error("answer longer than its object");
        co_return TL::Value{object};
    }

private:
    HalyardTestDC::AuthKeyServer& server_;
};

} // namespace HalyardTest
