#pragma once
// A small HTTPS server on loopback that answers every GET with one fixed status and body. The
// tests and the demo serve the icon with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace HalyardTools {

struct HttpsServerOptions {
    std::string certificateFile; // PEM chain
    std::string privateKeyFile;  // PEM
    std::string address = "127.0.0.1";
    uint16_t port = 0; // 0: the system picks one
    int status = 200;
    std::string contentType = "image/jpeg";
    std::string location; // sent as the Location header when not empty
    std::vector<uint8_t> body;
    // A peer that stalls, for clients' time-outs: after the TLS handshake it reads the request and
    // sends nothing (BeforeAnswer), or the header and none of the body (AfterHeader).
    enum class Stall { None, BeforeAnswer, AfterHeader } stall = Stall::None;
    // A slow peer: each answer waits this long after its request.
    std::chrono::milliseconds delay{0};
};

class HttpsServer {
public:
    explicit HttpsServer(HttpsServerOptions options);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Listens and serves on a thread of its own until Stop() or destruction.
    void Start();
    void Stop();
    uint16_t Port() const;
    // Requests received so far (each one is answered).
    int RequestCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace HalyardTools
