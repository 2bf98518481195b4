#include "app/icon_download.h"
#include "tools/https-serve/https_server.h"

#include "tests/support/paths.h"
#include "tests/support/run_async.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
                            "https://h:port/", "https://user:pw@h/"})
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

    std::unique_ptr<HalyardTools::HttpsServer> Serve(const std::string& name, int status,
                                                     std::vector<uint8_t> body) {
        HalyardTools::HttpsServerOptions o;
        o.certificateFile = (certs / (name + ".pem")).string();
        o.privateKeyFile = (certs / (name + ".key")).string();
        o.status = status;
        o.body = std::move(body);
        auto server = std::make_unique<HalyardTools::HttpsServer>(o);
        server->Start();
        return server;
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

TEST_F(IconDownloadTest, RefusesCertificateForAnotherHostName) {
    auto server = Serve("wronghost", 200, {1, 2, 3});
    EXPECT_THROW(HalyardTest::RunAsync(
                     DownloadIconAsync("https://localhost:" + std::to_string(server->Port()) + "/icon.jpg")),
                 boost::system::system_error);
    EXPECT_EQ(server->RequestCount(), 0);
}

TEST_F(IconDownloadTest, RefusesUntrustedIssuer) {
    auto server = Serve("untrusted", 200, {1, 2, 3});
    EXPECT_THROW(HalyardTest::RunAsync(
                     DownloadIconAsync("https://localhost:" + std::to_string(server->Port()) + "/icon.jpg")),
                 boost::system::system_error);
    EXPECT_EQ(server->RequestCount(), 0);
}
