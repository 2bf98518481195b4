// Downloads against halyard-testdc: what was uploaded comes back byte for byte, from the data
// centre that stores it, across broken connections; failures end it clearly.

#include "halyard/util/async.h"
#include "halyard/util/file_stream.h"
#include "halyard/util/random.h"
#include "tests/client/dc_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>

namespace HalyardTest {
namespace {

using Halyard::Client;
using Halyard::HalyardException;
using Halyard::MemoryStream;
using Halyard::RpcException;

constexpr int64_t MiB = 1048576;

std::vector<uint8_t> RandomFile(size_t size) {
    std::vector<uint8_t> data(size);
    Halyard::Helpers::RandomBytes(data);
    return data;
}

class DownloadTest : public DataCentreTest {
protected:
    // Uploads `data` as a document of the channel; its location.
    std::shared_ptr<TL::InputDocumentFileLocation> Post(Client& client, const std::vector<uint8_t>& data) {
        auto file = Run(client.UploadFileAsync(std::make_unique<MemoryStream>(data), "file.bin"));
        auto media = std::dynamic_pointer_cast<TL::MessageMediaDocument>(Run(MakeDocument(client, file)));
        EXPECT_TRUE(media);
        auto document = media ? std::dynamic_pointer_cast<TL::Document>(media->document) : nullptr;
        EXPECT_TRUE(document);
        if (!document)
            return nullptr;
        EXPECT_EQ(document->size, int64_t(data.size()));
        auto location = std::make_shared<TL::InputDocumentFileLocation>();
        location->id = document->id;
        location->access_hash = document->access_hash;
        location->file_reference = document->file_reference;
        return location;
    }

    // The download of `location` and the progress reported on the way.
    struct Downloaded {
        std::vector<uint8_t> data;
        int64_t size = -1;
        std::vector<int64_t> progress;
    };
    Downloaded Fetch(Client& client, std::shared_ptr<TL::InputFileLocationBase> location) {
        Downloaded out;
        MemoryStream sink;
        out.size = Run(client.DownloadFileAsync(location, sink, [&](int64_t written, int64_t total) {
            EXPECT_EQ(total, -1);
            out.progress.push_back(written);
        }));
        out.data = sink.Data();
        return out;
    }

    Client& SignedIn() {
        Client& client = NewClient();
        Run(client.LoginBotIfNeeded());
        return client;
    }
};

TEST_F(DownloadTest, EachSizeAroundThePartBoundariesComesBackByteIdentical) {
    Client& client = SignedIn();
    for (int partSize : {1048576, 524288}) {
        client.DownloadPartSize = partSize;
        std::vector<size_t> sizes = {1, size_t(partSize) - 1, size_t(partSize), size_t(partSize) + 1,
                                     size_t(3 * partSize)};
        if (partSize == 1048576)
            sizes.push_back(20 * MiB + 1);
        for (size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << size << " bytes in parts of " << partSize);
            int before = CountRequests("upload.getFile");
            auto data = RandomFile(size);
            auto location = Post(client, data);
            ASSERT_TRUE(location);
            auto got = Fetch(client, location);
            EXPECT_EQ(got.size, int64_t(size));
            EXPECT_TRUE(got.data == data) << "the bytes differ";
            // Every part once, and the one after a file of whole parts that says it has ended;
            // with parts in flight a few more past the end at most.
            int asked = CountRequests("upload.getFile") - before;
            int parts = int(size / partSize) + 1;
            EXPECT_GE(asked, parts);
            EXPECT_LE(asked, parts + client.ParallelTransfers);
            ASSERT_FALSE(got.progress.empty());
            for (size_t i = 1; i < got.progress.size(); ++i)
                EXPECT_GT(got.progress[i], got.progress[i - 1]);
            EXPECT_EQ(got.progress.back(), int64_t(size));
        }
    }
    // The parts came from the media side of the data centre.
    Client* media = Run(client.GetClientForDC(-2, false));
    EXPECT_NE(media, &client);
    EXPECT_EQ(media->CurrentDcSession()->DataCenter->id, 2);
    Dispose(client);
}

TEST_F(DownloadTest, ADocumentsThumbnailComesBackByItsSizeType) {
    Client& client = SignedIn();
    auto data = RandomFile(700000), thumbData = RandomFile(20000);
    auto file = Run(client.UploadFileAsync(std::make_unique<MemoryStream>(data), "file.bin"));
    auto thumb = Run(client.UploadFileAsync(std::make_unique<MemoryStream>(thumbData), "thumb.jpg"));
    auto uploaded = std::make_shared<TL::InputMediaUploadedDocument>();
    uploaded->flags = TL::InputMediaUploadedDocument::Flags::has_thumb;
    uploaded->file = file;
    uploaded->thumb = thumb;
    uploaded->mime_type = "application/octet-stream";
    std::shared_ptr<TL::InputMedia> media = uploaded;
    auto made = std::dynamic_pointer_cast<TL::MessageMediaDocument>(
        Run(TL::SchemaExtensions::Messages_UploadMedia(client, Channel(), media)));
    ASSERT_TRUE(made);
    auto document = std::dynamic_pointer_cast<TL::Document>(made->document);
    ASSERT_TRUE(document);
    auto location = std::make_shared<TL::InputDocumentFileLocation>();
    location->id = document->id;
    location->access_hash = document->access_hash;
    location->file_reference = document->file_reference;
    location->thumb_size = "m";
    EXPECT_TRUE(Fetch(client, location).data == thumbData) << "the thumbnail's bytes differ";
    location->thumb_size = "";
    EXPECT_TRUE(Fetch(client, location).data == data) << "the document's bytes differ";
    Dispose(client);
}

TEST_F(DownloadTest, AnEmptyAnswerForTheFirstPartIsAnEmptyFile) {
    Client& client = SignedIn();
    auto location = Post(client, RandomFile(1));
    ASSERT_TRUE(location);
    server->AddFault("missing_part:offset=0");
    auto got = Fetch(client, location);
    EXPECT_EQ(got.size, 0);
    EXPECT_TRUE(got.data.empty());
    EXPECT_TRUE(got.progress.empty());
    Dispose(client);
}

TEST_F(DownloadTest, APartMissingInTheMiddleFailsTheDownload) {
    Client& client = SignedIn();
    auto location = Post(client, RandomFile(5 * MiB + 10));
    ASSERT_TRUE(location);
    server->AddFault("missing_part:offset=2097152");
    MemoryStream sink;
    try {
        Run(client.DownloadFileAsync(location, sink));
        ADD_FAILURE() << "a download with a part missing succeeded";
    } catch (const HalyardException& e) {
        EXPECT_NE(std::string(e.what()).find("the file is incomplete"), std::string::npos) << e.what();
    }
    // Only the parts before the missing one were written.
    EXPECT_EQ(sink.Data().size(), size_t(2 * MiB));
    Dispose(client);
}

TEST_F(DownloadTest, AFileStoredOnAnotherDataCentreIsFetchedFromItsMediaSide) {
    Client& client = SignedIn();
    server->AddFault("store_on_dc:dc=4");
    auto data = RandomFile(3 * MiB + 5);
    auto location = Post(client, data);
    ASSERT_TRUE(location);
    auto got = Fetch(client, location);
    EXPECT_TRUE(got.data == data) << "the bytes differ";
    // The first part met FILE_MIGRATE_4 on DC 2; every part came from DC 4 after the sign-in was
    // taken there.
    EXPECT_EQ(CountRequests("upload.getFile", 2), 1);
    int fromDc4 = CountRequests("upload.getFile", 4);
    EXPECT_GE(fromDc4, 4);
    EXPECT_LE(fromDc4, 4 + client.ParallelTransfers);
    EXPECT_EQ(CountRequests("auth.exportAuthorization"), 1);
    EXPECT_EQ(CountRequests("auth.importAuthorization", 4), 1);
    // A second download goes straight on with the clients it has.
    auto again = Fetch(client, location);
    EXPECT_TRUE(again.data == data);
    EXPECT_EQ(CountRequests("auth.exportAuthorization"), 1);
    Dispose(client);
}

TEST_F(DownloadTest, AFileSentToTheCdnComesBackThroughIt) {
    Client& client = SignedIn();
    server->AddFault("cdn_file");
    auto data = RandomFile(3 * MiB + 77);
    auto location = Post(client, data);
    ASSERT_TRUE(location);
    auto got = Fetch(client, location);
    EXPECT_TRUE(got.data == data) << "the bytes differ";
    // One upload.getFile met the redirect; the parts came from the CDN, each checked by the hashes
    // the redirect brought (the first MiB) and those asked for afterwards (the rest).
    EXPECT_EQ(CountRequests("upload.getFile"), 1);
    EXPECT_EQ(CountRequests("help.getCdnConfig"), 1);
    EXPECT_GE(CountRequests("upload.getCdnFile", HalyardTestDC::CdnDc), 4);
    EXPECT_GE(CountRequests("upload.getCdnFileHashes", 2), 3);
    // No sign-in goes to the CDN.
    EXPECT_EQ(CountRequests("auth.importAuthorization", HalyardTestDC::CdnDc), 0);
    Dispose(client);
}

TEST_F(DownloadTest, TheCdnAsksForTheFileAgainAndGetsIt) {
    Client& client = SignedIn();
    server->AddFault("cdn_file");
    server->AddFault("cdn_reupload");
    auto data = RandomFile(MiB + 1);
    auto location = Post(client, data);
    ASSERT_TRUE(location);
    auto got = Fetch(client, location);
    EXPECT_TRUE(got.data == data) << "the bytes differ";
    EXPECT_EQ(CountRequests("upload.reuploadCdnFile", 2), 1);
    Dispose(client);
}

TEST_F(DownloadTest, ACorruptedCdnBlockIsRefused) {
    Client& client = SignedIn();
    server->AddFault("cdn_file");
    // A byte in the second MiB's third block.
    server->AddFault("cdn_corrupt:offset=1310727");
    auto location = Post(client, RandomFile(2 * MiB + 3));
    ASSERT_TRUE(location);
    MemoryStream sink;
    try {
        Run(client.DownloadFileAsync(location, sink));
        ADD_FAILURE() << "a download with a corrupted block succeeded";
    } catch (const HalyardException& e) {
        EXPECT_NE(std::string(e.what()).find("block at offset 1310720 that does not match its hash"),
                  std::string::npos)
            << e.what();
    }
    // Nothing of the bad part was written.
    EXPECT_EQ(sink.Data().size(), size_t(MiB));
    Dispose(client);
}

TEST_F(DownloadTest, ABrokenConnectionResumesTheMissingPartsOnly) {
    Client& client = SignedIn();
    client.ReconnectDelay = std::chrono::milliseconds(50);
    auto data = RandomFile(12 * MiB + 3);
    auto location = Post(client, data);
    ASSERT_TRUE(location);
    int before = CountRequests("upload.getFile");
    server->AddFault("drop:method=upload.getFile,after=upload.getFile,after_count=5");
    auto got = Fetch(client, location);
    EXPECT_TRUE(got.data == data) << "the bytes differ";
    EXPECT_GE(log.Count(3, "-2>Alt DC disconnected: "), 1);
    // The parts answered before the drop were not asked for again: far fewer requests than two
    // downloads' worth.
    int asked = CountRequests("upload.getFile") - before;
    EXPECT_LT(asked, 13 + 2 * client.ParallelTransfers);
    EXPECT_GT(asked, 13);
    Dispose(client);
}

TEST_F(DownloadTest, DisposalInTheMiddleEndsTheDownloadAtOnce) {
    Client& client = SignedIn();
    auto location = Post(client, RandomFile(20 * MiB));
    ASSERT_TRUE(location);
    // Answers held for good: the download waits on parts in flight when the client goes.
    server->AddFault("hold:method=upload.getFile,after=upload.getFile,after_count=3,times=0");
    MemoryStream sink;
    std::optional<std::exception_ptr> outcome;
    bool progressed = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await client.DownloadFileAsync(location, sink, [&](int64_t, int64_t) { progressed = true; });
        },
        [&](std::exception_ptr e) { outcome = e; });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!progressed && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(progressed);
    EXPECT_FALSE(outcome);
    Dispose(client);
    for (int i = 0; i < 100 && !outcome; ++i)
        io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome) << "the download succeeded though its client was disposed";
}

TEST_F(DownloadTest, ACancelledDownloadEndsAtOnceAndTheClientGoesOn) {
    Client& client = SignedIn();
    auto data = RandomFile(8 * MiB);
    auto location = Post(client, data);
    ASSERT_TRUE(location);
    // The third part's answer never comes: only the cancellation ends the download.
    server->AddFault("hold:method=upload.getFile,after=upload.getFile,after_count=2");
    MemoryStream sink;
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(Run(Halyard::WithTimeout(client.DownloadFileAsync(location, sink), std::chrono::seconds(2))),
                 boost::system::system_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // The client and its transfer permits are whole: the next download gets every byte.
    EXPECT_TRUE(Fetch(client, location).data == data);
    Dispose(client);
}

// The parts are sealed on the data centre's workers and opened on the client's while the next
// ones travel: they still come back whole and in order, with small answers among them.
TEST_F(DownloadTest, PartsSealedAndOpenedAheadComeBackInOrder) {
    Client& client = SignedIn();
    for (int partSize : {524288, 1048576}) {
        SCOPED_TRACE(partSize);
        client.DownloadPartSize = partSize;
        auto data = RandomFile(6 * MiB + 4097);
        auto location = Post(client, data);
        ASSERT_TRUE(location);
        uint64_t sealedBefore = server->AnswersSealedAhead();
        auto got = Fetch(client, location);
        EXPECT_TRUE(got.data == data) << "the bytes differ";
        EXPECT_GE(server->AnswersSealedAhead() - sealedBefore, uint64_t(data.size() / partSize));
    }
    EXPECT_GE(log.Count(1, "-2>Opening large frames on "), 1);
    Dispose(client);
}

// A part whose envelope fails its check on a worker breaks the connection as it would on the
// executor: the parts missing are asked for again on the next one, and the file comes back whole.
TEST_F(DownloadTest, APartThatFailsItsCheckOnAWorkerBreaksTheConnection) {
    Client& poster = SignedIn();
    auto data = RandomFile(8 * MiB);
    auto location = Post(poster, data);
    ASSERT_TRUE(location);
    Dispose(poster);
    // The next two connections to DC 2 are a new client's and its download's; this byte lies in
    // the download's third part or so (the other connection never gets that far).
    server->AddFault("corrupt:offset=3000000,times=2");
    Client& client = SignedIn();
    client.ReconnectDelay = std::chrono::milliseconds(50);
    auto got = Fetch(client, location);
    EXPECT_TRUE(got.data == data) << "the bytes differ";
    EXPECT_EQ(log.Count(2, "2>flipped byte 3000000"), 1);
    EXPECT_GE(log.Count(5, "-2>An exception occured in the reactor: "), 1);
    EXPECT_GE(log.Containing("Mismatch between MsgKey & decrypted SHA256"), 1);
    Dispose(client);
}

// A cancelled download ends its parts on their way too: their transfer permits come free at once,
// so that an upload needing them all goes on although the data centre never answers the parts.
TEST_F(DownloadTest, ACancelledDownloadEndsItsPartsInFlight) {
    Client& client = SignedIn();
    client.ParallelTransfers = 3;
    auto data = RandomFile(8 * MiB);
    auto location = Post(client, data);
    ASSERT_TRUE(location);
    server->AddFault("hold:method=upload.getFile,after=upload.getFile,after_count=1,times=0");
    MemoryStream sink;
    EXPECT_THROW(Run(Halyard::WithTimeout(client.DownloadFileAsync(location, sink), std::chrono::seconds(2))),
                 boost::system::system_error);
    auto upload = RandomFile(3 * 512 * 1024 + 5);
    EXPECT_NO_THROW(
        Run(Halyard::WithTimeout(client.UploadFileAsync(std::make_unique<MemoryStream>(upload), "after.bin"),
                                 std::chrono::seconds(20))));
    Dispose(client);
}

TEST_F(DownloadTest, TheDataCentreRefusesBadRequestsForAFile) {
    Client& client = SignedIn();
    auto location = Post(client, RandomFile(100));
    ASSERT_TRUE(location);
    struct Case {
        const char* name;
        int64_t accessHash;
        TL::Bytes reference;
        std::string thumb;
        int64_t offset;
        int32_t limit;
        const char* error;
    } cases[] = {
        {"a limit that does not divide 1 MiB", location->access_hash, location->file_reference, "", 0, 12288,
         "LIMIT_INVALID"},
        {"an offset off the limit", location->access_hash, location->file_reference, "", 4096, 8192,
         "OFFSET_INVALID"},
        {"another access hash", location->access_hash + 1, location->file_reference, "", 0, 4096,
         "FILE_ID_INVALID"},
        {"an old file reference", location->access_hash, TL::Bytes(16, 7), "", 0, 4096,
         "FILE_REFERENCE_EXPIRED"},
        {"a thumbnail it does not have", location->access_hash, location->file_reference, "m", 0, 4096,
         "LOCATION_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = std::make_shared<TL::Methods::Upload_GetFile>();
        auto wrong = std::make_shared<TL::InputDocumentFileLocation>(*location);
        wrong->access_hash = c.accessHash;
        wrong->file_reference = c.reference;
        wrong->thumb_size = c.thumb;
        request->location = wrong;
        request->offset = c.offset;
        request->limit = c.limit;
        try {
            Run(client.Invoke(TL::MethodPtr(request)));
            ADD_FAILURE() << "answered";
        } catch (const RpcException& e) {
            EXPECT_EQ(e.ErrorCode, 400);
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    Dispose(client);
}

} // namespace
} // namespace HalyardTest
