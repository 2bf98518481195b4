// The session loader over hostile files, three ways picked by the first byte:
//   0  the bytes are the whole session file (header and blocks), opened through SessionStore;
//   1  the bytes are one encrypted block, loaded from memory;
//   2  the bytes are the JSON text, encrypted into a block with the fixed key and loaded.
// A load either fails with the loader's HalyardException or gives a session whose saved form
// loads again to the same state.
#include "fuzz/support/fuzz_support.h"
#include "halyard/session/session.h"
#include "halyard/session/session_block.h"
#include "halyard/session/session_cipher.h"
#include "halyard/session/session_store.h"
#include "halyard/util/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Halyard::MemorySessionStream;
using Halyard::Session;

const std::vector<uint8_t> Key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba,
                                  0x98, 0x76, 0x54, 0x32, 0x10, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a,
                                  0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

const std::string& FilePath() {
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/halyard-fuzz-session-" + std::to_string(getpid());
    }();
    return path;
}

std::vector<uint8_t> Block(std::string_view json) {
    Halyard::AesCbc aes(Key);
    std::vector<uint8_t> block(Halyard::SessionBlockLength(json.size()));
    for (size_t i = 0; i < 16; ++i)
        block[i] = static_cast<uint8_t>(i * 17);
    Halyard::EncodeSessionBlock(aes, block, json);
    return block;
}

std::shared_ptr<Session> Load(std::unique_ptr<Halyard::ISessionStream> store) {
    try {
        return Session::LoadOrCreate(std::move(store), Key);
    } catch (const Halyard::HalyardException&) {
        return nullptr;
    }
}

// Saving and loading again keeps the state; a second round changes nothing more.
void CheckSavedFormLoads(Session& session) {
    std::string json = session.ToJson();
    session.Dispose();
    auto reloaded = Load(std::make_unique<MemorySessionStream>(Block(json)));
    FUZZ_CHECK(reloaded != nullptr);
    FUZZ_CHECK(reloaded->ToJson() == json);
    reloaded->Save(); // through its own encryptor, into its own memory store
    auto* saved = dynamic_cast<MemorySessionStream*>(reloaded->Store());
    FUZZ_CHECK(saved != nullptr);
    auto third = Load(std::make_unique<MemorySessionStream>(saved->Data()));
    FUZZ_CHECK(third != nullptr);
    FUZZ_CHECK(third->ToJson() == json);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HalyardFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    HalyardFuzz::Input in(data, size);
    uint8_t mode = in.Byte() % 3;
    auto rest = in.Rest();
    std::shared_ptr<Session> session;
    if (mode == 0) {
        std::remove(FilePath().c_str());
        if (std::FILE* f = std::fopen(FilePath().c_str(), "wb")) {
            std::fwrite(rest.data(), 1, rest.size(), f);
            std::fclose(f);
        }
        session = Load(std::make_unique<Halyard::SessionStore>(FilePath()));
    } else if (mode == 1) {
        session = Load(std::make_unique<MemorySessionStream>(std::vector<uint8_t>(rest.begin(), rest.end())));
    } else {
        std::string_view json(reinterpret_cast<const char*>(rest.data()), rest.size());
        session = Load(std::make_unique<MemorySessionStream>(Block(json)));
    }
    if (session)
        CheckSavedFormLoads(*session);
    return 0;
}
