// Loading and saving the session through its store.

#include "halyard/session/session.h"
#include "halyard/session/session_block.h"

#include "halyard/util/errors.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace Halyard {

namespace {

constexpr char WrapPrefix[] = "Exception while reading session file: ";
constexpr char WrapAdvice[] = "Use the correct api_hash/id/key, or delete the file to start a new session";

// Reads up to `length` bytes without trusting the header with a large allocation up front.
std::vector<uint8_t> ReadBlock(ISessionStream& store, int64_t length) {
    std::vector<uint8_t> data;
    constexpr size_t Chunk = 1 << 16;
    while (static_cast<int64_t>(data.size()) < length) {
        size_t want =
            std::min<size_t>(Chunk, static_cast<size_t>(length - static_cast<int64_t>(data.size())));
        size_t old = data.size();
        data.resize(old + want);
        size_t got = store.Read(std::span(data).subspan(old, want));
        data.resize(old + got);
        if (got < want)
            break;
    }
    return data;
}

} // namespace

Session::Session() : SessionStart(UtcNow()) {}

Session::~Session() {
    Dispose();
}

void Session::Dispose() {
    if (store_) {
        store_->Close();
        store_.reset();
    }
    encryptor_.reset();
    std::fill(encryptBuffer_.begin(), encryptBuffer_.end(), 0);
    encryptBuffer_.clear();
    encryptBuffer_.shrink_to_fit();
    std::fill(jsonBuffer_.begin(), jsonBuffer_.end(), '\0');
    jsonBuffer_.clear();
    jsonBuffer_.shrink_to_fit();
}

std::shared_ptr<Session> Session::LoadOrCreate(std::unique_ptr<ISessionStream> store,
                                               std::span<const uint8_t> key) {
    if (!store)
        throw std::invalid_argument("store");
    std::shared_ptr<Session> session;
    std::unique_ptr<AesCbc> aes;
    try {
        int64_t length = store->Length();
        if (length > 0) {
            aes = std::make_unique<AesCbc>(key);
            std::vector<uint8_t> block = ReadBlock(*store, length);
            if (static_cast<int64_t>(block.size()) != length)
                throw HalyardException("Can't read session block (" + std::to_string(store->Position()) +
                                       ", " + std::to_string(length) + ")");
            std::string json = DecodeSessionBlock(*aes, block);
            session = FromJson(json);
            LogText(2, "Loaded previous session");
            for (auto& [dc, dcSession] : session->DCSessions)
                dcSession->AuthKeyId = dcSession->AuthKey.empty() ? 0 : ComputeAuthKeyId(dcSession->AuthKey);
        }
    } catch (const std::exception& e) {
        store->Close();
        throw HalyardException(std::string(WrapPrefix) + e.what() + "\n" + WrapAdvice,
                               std::current_exception());
    }
    if (!session)
        session = std::make_shared<Session>();
    if (!aes)
        aes = std::make_unique<AesCbc>(key);
    session->store_ = std::move(store);
    session->encryptBuffer_.resize(16);
    Helpers::RandomBytes(session->encryptBuffer_);
    session->encryptor_ = std::move(aes);
    session->jsonBuffer_.reserve(4096);
    return session;
}

void Session::Save() {
    if (!store_)
        throw ObjectDisposedError("Session");
    jsonBuffer_.clear();
    WriteJson(jsonBuffer_);
    size_t length = SessionBlockLength(jsonBuffer_.size());
    if (encryptBuffer_.size() < length)
        encryptBuffer_.resize(length + 256);
    EncodeSessionBlock(*encryptor_, encryptBuffer_, jsonBuffer_);
    store_->Seek(0);
    store_->Write(std::span<const uint8_t>(encryptBuffer_).first(length));
    store_->SetLength(static_cast<int64_t>(length));
}

} // namespace Halyard
