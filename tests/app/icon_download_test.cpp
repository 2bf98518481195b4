#include "app/icon_download.h"
#include "app/thumbnail.h"
#include "tools/https-serve/https_server.h"

#include "tests/app/thumbnail_images.h"
#include "tests/support/paths.h"
#include "tests/support/run_async.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace Brightwave;
namespace fs = std::filesystem;

TEST(HttpsUrl, Table) {
    struct Case {
        const char* url;
        const char* host;
        const char* port;
        const char* target;
    } cases[] = {
        {"https://example.com/icon.jpg", "example.com", "443", "/icon.jpg"},
        {"https://example.com", "example.com", "443", "/"},
        {"https://localhost:8443/a/b?x=1", "localhost", "8443", "/a/b?x=1"},
        {"https://[::1]:9000/i", "::1", "9000", "/i"},
        {"https://[::1]/i", "::1", "443", "/i"},
        {"https://h/p#frag", "h", "443", "/p"},
        {"https://h?q", "h", "443", "/?q"},
    };
    for (const auto& c : cases) {
        auto u = ParseHttpsUrl(c.url);
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.target, c.target) << c.url;
    }
    for (const char* bad : {"http://example.com/x", "ftp://x", "https://", "https://:80/", "https://[::1/x",
                            "https://h:port/", "https://user:pw@h/", "https://h:65536/", "https://h:123456/"})
        EXPECT_THROW(ParseHttpsUrl(bad), std::invalid_argument) << bad;
}

class IconDownloadTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        certs = fs::temp_directory_path() / ("halyard-certs-" + std::to_string(getpid()));
        std::string script = (HalyardTest::SourceDir() / "scripts/make-test-certs.sh").string();
        ASSERT_EQ(std::system(("bash '" + script + "' '" + certs.string() + "'").c_str()), 0);
        setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("SSL_CERT_FILE");
        fs::remove_all(certs);
    }

    using Stall = HalyardTools::HttpsServerOptions::Stall;

    std::unique_ptr<HalyardTools::HttpsServer> Serve(const std::string& name, int status,
                                                     std::vector<uint8_t> body, std::string location = {},
                                                     Stall stall = Stall::None,
                                                     std::chrono::milliseconds delay = {}) {
        HalyardTools::HttpsServerOptions o;
        o.stall = stall;
        o.delay = delay;
        o.location = std::move(location);
        o.certificateFile = (certs / (name + ".pem")).string();
        o.privateKeyFile = (certs / (name + ".key")).string();
        o.status = status;
        o.body = std::move(body);
        auto server = std::make_unique<HalyardTools::HttpsServer>(o);
        server->Start();
        return server;
    }

    static std::string UrlOf(const HalyardTools::HttpsServer& server, const std::string& host = "localhost") {
        return "https://" + host + ":" + std::to_string(server.Port()) + "/icon.jpg";
    }

    // The whole line of the failure, checked to carry none of Boost's source locations.
    static std::string FailureOf(const std::string& url, std::chrono::seconds timeout = kDefaultIconTimeout) {
        try {
            HalyardTest::RunAsync(DownloadIconAsync(url, timeout));
        } catch (const IconError& e) {
            std::string text = e.what();
            EXPECT_EQ(text.find(".hpp"), std::string::npos) << text;
            EXPECT_EQ(text.find("[system:"), std::string::npos) << text;
            return text;
        }
        ADD_FAILURE() << "no IconError for " << url;
        return {};
    }

    // `redirects` servers, 302 and 301 in turn, each sending the client on to the next, and a last
    // one that serves `body`; in the order the client meets them.
    std::vector<std::unique_ptr<HalyardTools::HttpsServer>> Chain(int redirects, std::vector<uint8_t> body) {
        std::vector<std::unique_ptr<HalyardTools::HttpsServer>> chain;
        chain.push_back(Serve("server", 200, std::move(body)));
        for (int i = redirects; i > 0; --i) {
            std::string next = "https://localhost:" + std::to_string(chain.front()->Port()) + "/hop" +
                               std::to_string(i) + ".jpg";
            chain.insert(chain.begin(), Serve("server", i % 2 ? 302 : 301, {}, next));
        }
        return chain;
    }

    static inline fs::path certs;
};

TEST_F(IconDownloadTest, ReceivesWholeBodyFromTrustedServer) {
    std::vector<uint8_t> body(300000);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7);
    auto server = Serve("server", 200, body);
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto result = HalyardTest::RunAsync(
            DownloadIconAsync("https://" + host + ":" + std::to_string(server->Port()) + "/icon.jpg"));
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, body) << host;
    }
}

TEST_F(IconDownloadTest, ErrorPageIsStillReturnedWithItsStatus) {
    std::string page = "<html>not found</html>";
    auto server = Serve("server", 404, std::vector<uint8_t>(page.begin(), page.end()));
    auto result = HalyardTest::RunAsync(
        DownloadIconAsync("https://localhost:" + std::to_string(server->Port()) + "/x"));
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(std::string(result.body.begin(), result.body.end()), page);
}

TEST(ResolveRedirect, Table) {
    HttpsUrl base = ParseHttpsUrl("https://cdn.example:8443/a/b/icon.jpg?v=1");
    struct Case {
        const char* location;
        const char* resolved;
    } cases[] = {
        {"https://other.example/x.jpg", "https://other.example/x.jpg"},
        {"HTTPS://other.example/x.jpg", "https://other.example/x.jpg"},
        {"http://other.example/x.jpg", "http://other.example/x.jpg"},
        {"//other.example/x.jpg", "https://other.example/x.jpg"},
        {"/root.jpg", "https://cdn.example:8443/root.jpg"},
        {"sibling.jpg", "https://cdn.example:8443/a/b/sibling.jpg"},
        {"../up.jpg?q=2", "https://cdn.example:8443/a/b/../up.jpg?q=2"},
        {"?v=2", "https://cdn.example:8443/a/b/icon.jpg?v=2"},
        {"/p:colon", "https://cdn.example:8443/p:colon"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveRedirect(base, c.location), c.resolved) << c.location;
}

TEST_F(IconDownloadTest, CertificateFailuresSayWhichCheckFailed) {
    struct Case {
        const char* certificate;
        const char* host;
        const char* reason;
    } cases[] = {
        {"wronghost", "localhost", "the certificate is not valid for localhost"},
        {"wronghost", "127.0.0.1", "the certificate is not valid for 127.0.0.1"},
        {"untrusted", "localhost", "the certificate issuer is not trusted"},
        {"untrusted", "127.0.0.1", "the certificate issuer is not trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " " + c.host);
        auto server = Serve(c.certificate, 200, {1, 2, 3});
        std::string url = UrlOf(*server, c.host);
        EXPECT_EQ(FailureOf(url), "Could not download the icon from " + url + ": " + c.reason);
        EXPECT_EQ(server->RequestCount(), 0);
    }
}

TEST_F(IconDownloadTest, RefusedConnectionIsOneLine) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string url = "https://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/icon.jpg";
    closed.close();
    EXPECT_EQ(FailureOf(url), "Could not download the icon from " + url + ": connection refused");
}

TEST_F(IconDownloadTest, ServerThatDoesNotSpeakTlsIsOneLine) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor plain(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string url = "https://127.0.0.1:" + std::to_string(plain.local_endpoint().port()) + "/icon.jpg";
    std::thread server([&] {
        auto socket = plain.accept();
        std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        boost::system::error_code ignored;
        boost::asio::write(socket, boost::asio::buffer(answer), ignored);
    });
    std::string failure = FailureOf(url);
    server.join();
    EXPECT_EQ(failure.rfind("Could not download the icon from " + url + ": the TLS exchange failed: ", 0), 0u)
        << failure;
    EXPECT_EQ(failure.find("SSL routines"), std::string::npos) << failure;
}

TEST_F(IconDownloadTest, BodyOverTheCapIsRefused) {
    auto server = Serve("server", 200, std::vector<uint8_t>(kMaxIconBytes + 1, 0xFF));
    std::string url = UrlOf(*server);
    EXPECT_EQ(FailureOf(url), "Could not download the icon from " + url + ": the icon is larger than 16 MiB");
}

TEST_F(IconDownloadTest, AddressThatIsNotHttpsIsRefusedBeforeAnyConnection) {
    EXPECT_EQ(FailureOf("http://localhost/icon.jpg"),
              "Could not download the icon from http://localhost/icon.jpg: the address is not an absolute "
              "https:// address");
}

TEST_F(IconDownloadTest, FollowsUpToFiveRedirects) {
    std::vector<uint8_t> body = {1, 2, 3, 4};
    for (int redirects : {1, 2, kMaxIconRedirects}) {
        SCOPED_TRACE(redirects);
        auto chain = Chain(redirects, body);
        auto result = HalyardTest::RunAsync(DownloadIconAsync(UrlOf(*chain.front())));
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, body);
        for (const auto& server : chain)
            EXPECT_EQ(server->RequestCount(), 1);
    }
}

TEST_F(IconDownloadTest, SixthRedirectIsRefused) {
    auto chain = Chain(kMaxIconRedirects + 1, {1, 2, 3});
    std::string start = UrlOf(*chain.front());
    std::string sixth = "https://localhost:" + std::to_string(chain.back()->Port()) + "/hop6.jpg";
    EXPECT_EQ(FailureOf(start), "Could not download the icon from " + start +
                                    " (redirected to https://localhost:" + std::to_string(chain[5]->Port()) +
                                    "/hop5.jpg): more than 5 redirects");
    EXPECT_EQ(chain[5]->RequestCount(), 1);
    EXPECT_EQ(chain.back()->RequestCount(), 0);
}

TEST_F(IconDownloadTest, RedirectsThatCannotBeFollowedFail) {
    auto wrongHost = Serve("wronghost", 200, {1});
    const std::string wrongHostUrl = UrlOf(*wrongHost);
    struct Case {
        int status;
        std::string location;
        std::string reason;
    } cases[] = {
        {302, "http://127.0.0.1:1/icon.jpg",
         "redirected to http://127.0.0.1:1/icon.jpg; only https:// addresses are followed"},
        {301, "ftp://127.0.0.1/icon.jpg",
         "redirected to ftp://127.0.0.1/icon.jpg; only https:// addresses are followed"},
        {307, "https://user:secret@localhost/icon.jpg",
         "redirected to https://user:secret@localhost/icon.jpg, which carries credentials"},
        {308, "", "the server answered HTTP 308 without a Location"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto server = Serve("server", c.status, {}, c.location);
        std::string url = UrlOf(*server);
        EXPECT_EQ(FailureOf(url), "Could not download the icon from " + url + ": " + c.reason);
    }
    // Each hop's host is verified on its own.
    auto toWrongHost = Serve("server", 302, {}, wrongHostUrl);
    std::string url = UrlOf(*toWrongHost);
    EXPECT_EQ(FailureOf(url), "Could not download the icon from " + url + " (redirected to " + wrongHostUrl +
                                  "): the certificate is not valid for localhost");
    EXPECT_EQ(wrongHost->RequestCount(), 0);
}

TEST_F(IconDownloadTest, LargeJpegIconArrivesFitted) {
    auto icon = HalyardTest::MakeJpeg(1024, 1024, HalyardTest::Noise(5), 95);
    ASSERT_GT(icon.size(), kThumbnailByteLimit);
    auto chain = Chain(1, icon);
    auto result = HalyardTest::RunAsync(DownloadIconAsync(UrlOf(*chain.front())));
    EXPECT_EQ(result.status, 200);
    EXPECT_LT(result.body.size(), kThumbnailByteLimit);
    auto picture = HalyardTest::DecodeJpeg(result.body);
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 320);
}

// A host that accepts and then says nothing, or stops halfway, fails the download once its bound
// has passed (redirects included), with the one line naming what it was waiting for.
TEST_F(IconDownloadTest, StalledPeerFailsAtTheBoundNamingTheStep) {
    // Accepted by the kernel and never answered: not even the TLS handshake gets a byte.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string silentUrl =
        "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/icon.jpg";
    auto beforeAnswer = Serve("server", 200, {1, 2, 3}, {}, Stall::BeforeAnswer);
    auto afterHeader = Serve("server", 200, std::vector<uint8_t>(1000, 7), {}, Stall::AfterHeader);
    auto toSilent = Serve("server", 302, {}, UrlOf(*beforeAnswer));

    struct Case {
        std::string url;
        std::string from; // as the line names the address
        const char* step;
    } cases[] = {
        {silentUrl, silentUrl, "setting up TLS"},
        {UrlOf(*beforeAnswer), UrlOf(*beforeAnswer), "waiting for the answer"},
        {UrlOf(*afterHeader), UrlOf(*afterHeader), "reading the answer"},
        {UrlOf(*toSilent), UrlOf(*toSilent) + " (redirected to " + UrlOf(*beforeAnswer) + ")",
         "waiting for the answer"},
    };
    const std::chrono::seconds bound(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FailureOf(c.url, bound), "Could not download the icon from " + c.from +
                                               ": timed out after 1 second (BRIGHTWAVE_ICON_TIMEOUT) while " +
                                               c.step);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, bound - std::chrono::milliseconds(50)) << "gave up before the bound";
        EXPECT_LT(took, bound * 20) << "the bound did not hold";
    }
    EXPECT_EQ(beforeAnswer->RequestCount(), 2);
    EXPECT_EQ(afterHeader->RequestCount(), 1);
    EXPECT_EQ(toSilent->RequestCount(), 1);
}

// The bound is for the download as a whole: two hops that each take less than the bound but
// together more fail, where a bound of each hop's own would let them pass.
TEST_F(IconDownloadTest, BoundSpansEveryRedirect) {
    auto slowIcon = Serve("server", 200, {1, 2, 3}, {}, Stall::None, std::chrono::milliseconds(1200));
    auto slowRedirect =
        Serve("server", 302, {}, UrlOf(*slowIcon), Stall::None, std::chrono::milliseconds(1200));
    EXPECT_EQ(HalyardTest::RunAsync(DownloadIconAsync(UrlOf(*slowIcon), std::chrono::seconds(2))).body,
              (std::vector<uint8_t>{1, 2, 3}))
        << "one slow hop is within the bound";
    std::string failure = FailureOf(UrlOf(*slowRedirect), std::chrono::seconds(2));
    EXPECT_EQ(failure, "Could not download the icon from " + UrlOf(*slowRedirect) + " (redirected to " +
                           UrlOf(*slowIcon) +
                           "): timed out after 2 seconds (BRIGHTWAVE_ICON_TIMEOUT) while waiting "
                           "for the answer");
}
