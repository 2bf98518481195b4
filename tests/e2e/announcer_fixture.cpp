#include "tests/e2e/announcer_fixture.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace HalyardTest {

namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(g());
    return v;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<nlohmann::json> ReadJsonLines(const fs::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(nlohmann::json::parse(line));
    return out;
}

// The announcer as installed: a hard link where the file system allows it, as the debug and
// sanitizer executables run to hundreds of megabytes and dozens of cases run at once.
void InstallAnnouncer(const fs::path& to) {
    fs::path from = BinaryDir() / "app/brightwave-announce";
    std::error_code linkFailure;
    fs::create_hard_link(from, to, linkFailure);
    if (linkFailure)
        fs::copy_file(from, to);
}

// DC 2's main port in a server.json, when there is one.
std::optional<int> MainPort(const nlohmann::json& server) {
    if (!server.is_object() || !server.contains("dc_options"))
        return std::nullopt;
    for (const auto& option : server["dc_options"])
        if (option.value("id", 0) == 2 && !option.value("media_only", false))
            return option.value("port", 0);
    return std::nullopt;
}

} // namespace

size_t Utf16Length(const std::string& text) {
    size_t units = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

void AnnouncerFixture::SetUpTestSuite() {
    certs_ = fs::temp_directory_path() / ("halyard-e2e-certs-" + std::to_string(getpid()));
    std::string cmd =
        "bash '" + (SourceDir() / "scripts/make-test-certs.sh").string() + "' '" + certs_.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

void AnnouncerFixture::TearDownTestSuite() {
    fs::remove_all(certs_);
}

void AnnouncerFixture::SetUp() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    std::replace(name.begin(), name.end(), '/', '_'); // parameterised tests
    work_ = fs::temp_directory_path() / (std::string("halyard-e2e-") + name + "-" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "opt/bin");
    InstallAnnouncer(work_ / "opt/bin/brightwave-announce");
    plain_ = RandomBytes(1300000, 1);
    patched_ = RandomBytes(700001, 2);
    WriteFile(work_ / "plain.ipa", plain_);
    WriteFile(work_ / "patched.ipa", patched_);
    icon_ = RandomBytes(20000, 3);
    ServeIcon(200, icon_);
}

void AnnouncerFixture::TearDown() {
    StopDataCentre();
    iconServer_.reset();
    if (!HasFailure()) {
        fs::remove_all(work_);
    } else {
        // The logs and files are what matters; the executable is a copy of the build's.
        fs::remove_all(work_ / "opt");
        std::cerr << "kept " << work_ << " for inspection\n";
    }
}

void AnnouncerFixture::ServeIcon(int status, std::vector<uint8_t> body) {
    iconServer_.reset();
    HalyardTools::HttpsServerOptions o;
    o.certificateFile = (certs_ / "server.pem").string();
    o.privateKeyFile = (certs_ / "server.key").string();
    o.status = status;
    o.body = std::move(body);
    iconServer_ = std::make_unique<HalyardTools::HttpsServer>(o);
    iconServer_->Start();
}

void AnnouncerFixture::StartDataCentre(const std::vector<std::string>& extraFlags) {
    StopDataCentre();
    fs::create_directories(work_ / "dc");
    fs::remove(work_ / "dc/server.json");
    ProcessLaunch launch;
    launch.argv = {(BinaryDir() / "testdc/halyard-testdc").string(), "--state-dir", (work_ / "dc").string()};
    launch.argv.insert(launch.argv.end(), extraFlags.begin(), extraFlags.end());
    // A data centre started again keeps the address the session remembers, as a real one does: on
    // a new port, the old one could meanwhile belong to another test's data centre.
    if (std::find(extraFlags.begin(), extraFlags.end(), "--port") == extraFlags.end())
        if (auto port = MainPort(server_))
            launch.argv.insert(launch.argv.end(), {"--port", std::to_string(*port)});
    launch.env = BaseEnvironment();
    launch.stdoutFile = work_ / "dc.out";
    launch.stderrFile = work_ / "dc.err";
    dc_ = std::make_unique<Process>(launch);
    for (int i = 0; i < 500 && !fs::exists(work_ / "dc/server.json"); ++i) {
        ASSERT_FALSE(dc_->Wait(10ms).has_value()) << "halyard-testdc exited: " << ReadFile(work_ / "dc.err");
    }
    ASSERT_TRUE(fs::exists(work_ / "dc/server.json"));
    std::this_thread::sleep_for(20ms);
    server_ = nlohmann::json::parse(ReadFile(work_ / "dc/server.json"));
}

void AnnouncerFixture::StopDataCentre() {
    if (!dc_)
        return;
    dc_->Signal(SIGTERM);
    if (!dc_->Wait(10s))
        dc_->Signal(SIGKILL);
    dc_.reset();
}

std::map<std::string, std::string> AnnouncerFixture::RunEnvironment() const {
    auto env = BaseEnvironment();
    auto str = [](const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); };
    env["API_ID"] = str(server_["api_id"]);
    env["API_HASH"] = str(server_["api_hash"]);
    env["BOT_TOKEN"] = str(server_["bot_token"]);
    env["BRIGHTWAVE_CHANNEL_ID"] = str(server_["channel_id"]);
    env["BRIGHTWAVE_CHANNEL_ACCESS_HASH"] = str(server_["channel_access_hash"]);
    env["HALYARD_SERVER_ADDRESS"] = str(server_["server_address"]);
    env["HALYARD_SERVER_KEYS"] = str(server_["public_keys"]);
    env["SSL_CERT_FILE"] = (certs_ / "ca.pem").string();
    env["BRIGHTWAVE_ICON_URL"] = "https://localhost:" + std::to_string(iconServer_->Port()) + "/icon.jpg";
    env["TUNEWELL_VERSION"] = "9.1.2";
    env["BRIGHTWAVE_VERSION"] = "6.2";
    env["CHANGELOG"] = "* fixed crash (thanks @some-user)";
    env["BRIGHTWAVE_PACKAGE"] = (work_ / "plain.ipa").string();
    env["BRIGHTWAVE_PATCHED_PACKAGE"] = (work_ / "patched.ipa").string();
    env["BRIGHTWAVE_APP_STORE_URL"] = "https://store.test/tunewell";
    env["BRIGHTWAVE_REPOSITORY_URL"] = "https://code.test/brightwave";
    env["BRIGHTWAVE_EXTENSION_URL"] = "https://code.test/extension";
    env["BRIGHTWAVE_PATCHED_POST_URL"] = "https://chan.test/patched";
    env["BRIGHTWAVE_PROFILE_URL_PREFIX"] = "https://code.test/";
    return env;
}

std::map<std::string, std::string> AnnouncerFixture::WithRelease(std::map<std::string, std::string> env,
                                                                 int release) {
    env["BRIGHTWAVE_VERSION"] = "6.2." + std::to_string(release);
    return env;
}

RunResult AnnouncerFixture::RunAnnouncer(const std::map<std::string, std::string>& env, int timeoutSeconds) {
    return RunAnnouncer(env, {}, timeoutSeconds);
}

RunResult AnnouncerFixture::RunAnnouncer(const std::map<std::string, std::string>& env,
                                         const std::vector<std::string>& arguments, int timeoutSeconds) {
    ++runs_;
    ProcessLaunch launch;
    launch.argv = {(work_ / "opt/bin/brightwave-announce").string()};
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    launch.env = env;
    launch.stdoutFile = work_ / ("run" + std::to_string(runs_) + ".out");
    launch.stderrFile = work_ / ("run" + std::to_string(runs_) + ".err");
    launch.workingDir = work_;
    return RunToEnd(launch, std::chrono::seconds(timeoutSeconds));
}

std::vector<nlohmann::json> AnnouncerFixture::Requests() const {
    return ReadJsonLines(work_ / "dc/requests.jsonl");
}

std::vector<std::string> AnnouncerFixture::RequestMethods() const {
    std::vector<std::string> methods;
    for (const auto& r : Requests())
        methods.push_back(r["method"].get<std::string>());
    return methods;
}

std::vector<nlohmann::json> AnnouncerFixture::Albums() const {
    return ReadJsonLines(work_ / "dc/channel.jsonl");
}

} // namespace HalyardTest
