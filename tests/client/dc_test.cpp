// The client against halyard-testdc on loopback, started in-process by each test.

#include "halyard/session/session_stream.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/async.h"
#include "halyard/util/errors.h"
#include "halyard/util/file_stream.h"
#include "tests/client/dc_fixture.h"
#include "tests/client/requests.h"

#include <mutex>
#include <set>
#include <thread>

using namespace Halyard;
using namespace std::chrono_literals;

namespace {

// Drives a real client against a data centre started inside the test process: connecting and key
// exchange, error recovery, keep-alive, disposal, file uploads and bot sign-in. Apart from the
// clock-dependent cases, a test usually connects or signs in, plants a fault on the server with
// AddFault, runs a call through Run, and then checks the result together with the server's request
// list and the captured log. The test thread itself runs the io_context, so nothing on the client
// moves except inside Run or an explicit run_one_for loop. Clients of one test share a session
// file path, so a test that wants a second run disposes the first client before creating the next.
class DcTest : public HalyardTest::DataCentreTest {};

using HalyardTest::GetConfig;

} // namespace

// The first connection of an empty session has to fill in everything a later run relies on: a key,
// the layer, the main data centre and the list of endpoints. The single help.getConfig is the one
// sent while connecting, so LastConfig is filled without a call by the test.
TEST_F(DcTest, FreshKeyExchangeInitConnectionAndStoredConfig) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    EXPECT_NE(client.CurrentDcSession()->AuthKeyId, 0);
    ASSERT_TRUE(client.LastConfig());
    EXPECT_EQ(client.LastConfig()->this_dc, 2);
    EXPECT_EQ(client.GetSession().MainDC, 2);
    ASSERT_TRUE(client.GetSession().DcOptions);
    EXPECT_FALSE(client.GetSession().DcOptions->empty());
    EXPECT_EQ(client.CurrentDcSession()->Layer, 203);
    EXPECT_TRUE(client.CurrentDcSession()->DataCenter);
    EXPECT_EQ(log.Count(2, "Connected to DC 2..."), 1);
    EXPECT_EQ(CountRequests("help.getConfig"), 1);
    Dispose(client);
}

// The saved state is checked twice: before connecting, which shows that the key came from the
// session file, and after, which shows that connecting did not replace it. The log spans both
// clients, so one line about a new key means that the second made none.
TEST_F(DcTest, SecondClientReusesTheSavedKey) {
    Client& first = NewClient();
    Run(first.ConnectAsync());
    auto key = first.CurrentDcSession()->AuthKey;
    Dispose(first);
    Client& second = NewClient();
    EXPECT_EQ(second.GetSession().MainDC, 2);
    EXPECT_EQ(second.GetSession().DCSessions.size(), 1u);
    EXPECT_EQ(second.CurrentDcSession()->AuthKey, key);
    Run(second.ConnectAsync());
    EXPECT_EQ(second.CurrentDcSession()->AuthKey, key);
    EXPECT_EQ(log.Count(2, "2>new authorization key"), 1);
    Dispose(second);
}

// With a limit of 2 seconds, a wait of 1 is slept through and the call sent again, while a wait of
// 3 goes straight to the caller.
TEST_F(DcTest, FloodWaitWithinLimitIsRetriedAboveFails) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    client.FloodWaitLimit = 2;
    server->AddFault("flood_wait:method=help.getConfig,seconds=1");
    auto start = std::chrono::steady_clock::now();
    auto config = Run(client.Invoke(GetConfig()));
    EXPECT_TRUE(config);
    // The elapsed time proves that the client honoured the wait; a success alone would also come
    // from an immediate retry.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    server->AddFault("flood_wait:method=help.getConfig,seconds=3");
    try {
        Run(client.Invoke(GetConfig()));
        ADD_FAILURE() << "no flood wait failure";
    } catch (const Halyard::RpcException& e) {
        EXPECT_EQ(e.ErrorCode, 420);
        // The number of seconds is carried in Parameter and its place in the text is taken by X,
        // so callers can compare the message without parsing it.
        EXPECT_EQ(e.Parameter, 3);
        EXPECT_STREQ(e.what(), "FLOOD_WAIT_X");
    }
    Dispose(client);
}

// A USER_MIGRATE answer is followed inside the call: the client switches to data centre 4 and
// repeats the request there, so the caller sees just the config of the new place. The same client
// object becomes the one for the main data centre, and the session records the move.
TEST_F(DcTest, UserMigrateMovesTheMainDataCentre) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    server->AddFault("migrate:method=help.getConfig,dc=4,error=USER_MIGRATE");
    auto config = Run(client.Invoke(GetConfig()));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->this_dc, 4);
    EXPECT_EQ(client.GetSession().MainDC, 4);
    EXPECT_EQ(client.CurrentDcSession()->DcID(), 4);
    EXPECT_TRUE(client.IsMainDC());
    Dispose(client);
}

// Unlike USER_MIGRATE, this error concerns one file and not the account, so it is handed to the
// caller with the target data centre in Parameter, and the main data centre stays 2.
TEST_F(DcTest, FileMigrateFailsWithItsParameter) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    server->AddFault("migrate:method=help.getConfig,dc=4,error=FILE_MIGRATE");
    try {
        Run(client.Invoke(GetConfig()));
        ADD_FAILURE();
    } catch (const Halyard::RpcException& e) {
        EXPECT_EQ(e.ErrorCode, 303);
        EXPECT_EQ(e.Parameter, 4);
        EXPECT_STREQ(e.what(), "FILE_MIGRATE_X");
    }
    EXPECT_EQ(client.GetSession().MainDC, 2);
    Dispose(client);
}

TEST_F(DcTest, TimeoutIsRetriedOnce) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    server->AddFault("rpc_error:method=help.getConfig,code=-503,message=Timeout");
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    // Two faults cover the call and its one retry, so the second -503 has to reach the caller.
    server->AddFault("rpc_error:method=help.getConfig,code=-503,message=Timeout,times=2");
    try {
        Run(client.Invoke(GetConfig()));
        ADD_FAILURE();
    } catch (const Halyard::RpcException& e) {
        EXPECT_EQ(e.ErrorCode, -503);
    }
    Dispose(client);
}

// The server refuses the message because of its salt; the client takes the new salt, keeps the
// former one in OldSalt and sends the call again.
TEST_F(DcTest, BadServerSaltResendsUnderANewIdentifier) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    int64_t saltBefore = client.CurrentDcSession()->Salt;
    // Counted after connecting, since the connection set-up itself sends a help.getConfig.
    int callsBefore = CountRequests("help.getConfig");
    server->AddFault("bad_server_salt");
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    // The refused message is not a request to the server; its resend is, once.
    EXPECT_EQ(CountRequests("help.getConfig"), callsBefore + 1);
    EXPECT_EQ(client.CurrentDcSession()->OldSalt, saltBefore);
    // Compared with the server's own value for this key, so a salt that merely changed is not
    // enough.
    EXPECT_EQ(client.CurrentDcSession()->Salt, server->CurrentSalt(2, client.CurrentDcSession()->AuthKeyId));
    EXPECT_EQ(log.Count(2, "BadMsgNotification 48 for msg #"), 1);
    // The identifier of the refused message must not stay behind in the table of pending requests
    // once its resend is answered.
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    Dispose(client);
}

// The notification is logged, the time offset is worked out again and the call is resent, all
// within the one Invoke, so the caller notices nothing.
TEST_F(DcTest, BadMsgNotification16CorrectsTheClock) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    server->AddFault("bad_msg:code=16");
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    EXPECT_EQ(log.Count(4, "BadMsgNotification 16 for msg #"), 1);
    EXPECT_GE(log.Containing("Time offset: "), 1);
    Dispose(client);
}

TEST_F(DcTest, AuthKeyNotFoundTransportError) {
    Client& client = NewClient();
    client.ReconnectCycle = 1; // give up at the first failure
    Run(client.ConnectAsync());
    // The key, then the one made in its place: a key lost again right after it was made fails the
    // call, with the transport error as the cause.
    server->AddFault("transport_error:code=404,times=2");
    try {
        Run(client.Invoke(GetConfig()));
        ADD_FAILURE();
    } catch (const Halyard::HalyardException& e) {
        ASSERT_TRUE(e.Cause()) << e.what();
        // Cause holds an exception_ptr, whose type can be examined only by throwing it again. A
        // cause of another type is not caught here and fails the test.
        try {
            std::rethrow_exception(e.Cause());
        } catch (const Halyard::RpcException& cause) {
            EXPECT_EQ(cause.ErrorCode, 404);
            EXPECT_STREQ(cause.what(), "Auth key not found");
        }
    }
    Dispose(client);
}

// The call is submitted once, and the reactor carries it over to the new connection after the
// drop; the caller's future just takes longer.
TEST_F(DcTest, DroppedConnectionResendsRequestsInFlight) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded()); // the recovery asks for updates.getState, which needs a user
    server->AddFault("drop:method=help.getConfig");
    auto config = Run(client.Invoke(GetConfig()), 30s);
    EXPECT_TRUE(config);
    // initConnection, the dropped call, initConnection of the new connection, the resent call
    EXPECT_EQ(CountRequests("help.getConfig"), 4);
    EXPECT_EQ(log.Count(5, "2>An exception occured in the reactor: "), 1);
    Dispose(client);
}

TEST_F(DcTest, FallbackToTheDefaultEndpointWhenTheStoredOneRefuses) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    Dispose(client);
    // The stored data centre now points at a port nobody listens on.
    Client& second = NewClient();
    // The session is loaded when the client is constructed, so the stored endpoint can be spoilt
    // before the first connection is tried.
    second.CurrentDcSession()->DataCenter->port = 1;
    Run(second.ConnectAsync());
    // One refusal is logged before the default endpoint is used, which shows that the stored one
    // really was tried first.
    EXPECT_EQ(log.Count(4, "SocketException ConnectionRefused"), 1);
    EXPECT_EQ(second.LastConfig()->this_dc, 2);
    Dispose(second);
}

// A negative number asks for the media-only side of a data centre: -2 goes with 2 and uses the
// same key, so it is signed in already. Data centre 4 has a key of its own, which is why the one
// export and one import counted below belong to it alone.
TEST_F(DcTest, MediaOnlyClientForTheSameDataCentre) {
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    Client* media = Run(client.GetClientForDC(-2));
    ASSERT_NE(media, &client);
    EXPECT_FALSE(media->IsMainDC());
    EXPECT_EQ(media->CurrentDcSession()->AuthKey, client.CurrentDcSession()->AuthKey);
    EXPECT_TRUE(Run(media->Invoke(GetConfig())));
    // Another data centre needs the authorization carried over.
    Client* dc4 = Run(client.GetClientForDC(4));
    EXPECT_EQ(dc4->CurrentDcSession()->UserId, client.GetSession().UserId);
    EXPECT_EQ(CountRequests("auth.exportAuthorization"), 1);
    EXPECT_EQ(CountRequests("auth.importAuthorization"), 1);
    Dispose(client);
}

TEST_F(DcTest, KeepAlivePingsWithAShortInterval) {
    Client& client = NewClient();
    // A negative interval waits its magnitude and sends plain pings, which ask for no disconnection.
    client.KeepAliveInterval = -1;
    Run(client.ConnectAsync());
    // Pings fall due at about 1 and 2 seconds, so 2.6 seconds hold two; the upper bound leaves
    // room for one more.
    Run(DelayAsync(2600ms));
    int pings = log.ContainingBoth("Ping ", "#");
    EXPECT_GE(pings, 2);
    EXPECT_LE(pings, 3);
    EXPECT_EQ(log.ContainingBoth("PingDelayDisconnect", "#"), 0);
    EXPECT_EQ(log.Count(5, "2>An exception occured"), 0);
    Dispose(client);
}

TEST_F(DcTest, KeepAliveWithAPositiveIntervalAsksForDisconnection) {
    Client& client = NewClient();
    client.KeepAliveInterval = 1;
    Run(client.ConnectAsync());
    // Half a second past the first ping and half a second before the second, so exactly one ping
    // and its answer are expected.
    Run(DelayAsync(1500ms));
    EXPECT_EQ(log.ContainingBoth("PingDelayDisconnect", "#"), 1);
    EXPECT_EQ(log.Containing("Pong"), 1);
    Dispose(client);
}

TEST_F(DcTest, ResetReconnectsAndDisposalFailsWaitingRequests) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    Run(client.ResetAsync());
    Run(client.ConnectAsync()); // a reset forgets the connection, so this is a new one
    EXPECT_EQ(log.Count(2, "Connecting to "), 2);
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));

    // A call still waiting for its answer when the client is disposed fails with the disposal: the
    // server drops the connection instead of answering, and the client is disposed while the
    // reactor waits to reconnect.
    server->AddFault("drop:method=help.getConfig");
    auto call = boost::asio::co_spawn(io, client.Invoke(GetConfig()), boost::asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log.Count(5, "2>An exception occured in the reactor: ") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
    EXPECT_EQ(client.PendingRequestCount(), 1u);
    Dispose(client);
    while (call.wait_for(0s) != std::future_status::ready)
        io.run_one_for(10ms);
    try {
        call.get();
        ADD_FAILURE() << "the waiting call did not fail";
    } catch (const ObjectDisposedError& e) {
        EXPECT_NE(std::string(e.what()).find("Halyard.Client was disposed"), std::string::npos);
    }
    EXPECT_EQ(log.Count(2, "2>Disposing the client"), 1);
    EXPECT_EQ(client.GetSession().Store(), nullptr); // the main client closed the session file
    EXPECT_THROW(Run(client.Invoke(GetConfig())), ObjectDisposedError);
}

// An exception from the user's update handler is logged and swallowed: the sign-in that raised the
// update still succeeds.
TEST_F(DcTest, ThrowingUpdateHandlerLogsOneLine) {
    Client& client = NewClient();
    client.OnOtherObject = [](TL::ObjectPtr) -> boost::asio::awaitable<void> {
        throw std::runtime_error("handler failed");
        // Unreachable, but its presence makes the lambda a coroutine. Without it the lambda would
        // be a plain function that throws while being called, before there is an awaitable to
        // await.
        co_return;
    };
    Run(client.LoginBotIfNeeded()); // the signed-in user is raised as an update
    // Gives the loop time to run the handler, which need not have finished when the sign-in
    // returns.
    Run(DelayAsync(100ms));
    EXPECT_EQ(log.Count(4, "OnUpdates(User) raised "), 1);
    Dispose(client);
}

// The counts cover both runs, as the server stays the same: one import in total means that the
// second run took the signed-in bot from the session file.
TEST_F(DcTest, BotLoginIsReusedByTheNextRun) {
    Client& first = NewClient();
    auto user = Run(first.LoginBotIfNeeded());
    ASSERT_TRUE(user);
    Dispose(first);
    Client& second = NewClient();
    Run(second.LoginBotIfNeeded());
    EXPECT_EQ(CountRequests("auth.importBotAuthorization"), 1);
    EXPECT_EQ(CountRequests("users.getUsers"), 1);
    Dispose(second);
}

// The first drop is recovered and the call resent; the resent call is dropped too, and as the
// second failure in a cycle of 2 it makes the reactor give up. Pending calls then fail with the
// connection's own error, and the counter is back at 0.
TEST_F(DcTest, RepeatedFailureGivesUpAndFailsPendingRequests) {
    Client& client = NewClient();
    client.ReconnectCycle = 2; // every second failure gives up, as the fifth does by default
    Run(client.LoginBotIfNeeded());
    server->AddFault("drop:method=help.getConfig,times=2");
    try {
        Run(client.Invoke(GetConfig()), 40s);
        ADD_FAILURE() << "the call survived two failures";
    } catch (const HalyardException& e) {
        EXPECT_STREQ(e.what(), "Could not read payload length : Connection shut down");
    }
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    EXPECT_EQ(client.ReconnectionCounter(), 0);
    EXPECT_EQ(log.Count(5, "2>An exception occured in the reactor: "), 2);
    Dispose(client);
}

namespace {

// A stream handed to an upload: records that the upload closed it and on which threads it was
// read, can say that it reads without waiting (as a file does), can claim a length it does not
// have (a file that shrank while read) and can fail a read past a point (a disk that went away).
struct StreamReport {
    std::mutex mutex;
    bool closed = false;
    std::set<std::thread::id> readers;
};

// A memory stream whose answers can be bent through Options. Both read methods end in ReadSomeNow,
// so the thread record and the planned failure apply whichever way the upload reads.
class TrackedStream : public IStream {
public:
    struct Options {
        bool seekable = true;
        bool readsWithoutWaiting = false;
        // Negative turns the option off, here and in failFrom; 0 is a real value.
        int64_t claimedLength = -1;
        int64_t failFrom = -1;
    };
    TrackedStream(size_t size, Options options, std::shared_ptr<StreamReport> report)
        : inner_(std::vector<uint8_t>(size, 0x5A), options.seekable), options_(options),
          report_(std::move(report)) {}
    bool CanSeek() const override { return inner_.CanSeek(); }
    int64_t Length() const override {
        // Changes the reported length only; the data still end at the real size, as in a file cut
        // short after its length was taken.
        return options_.claimedLength >= 0 ? options_.claimedLength : inner_.Length();
    }
    int64_t Position() const override { return inner_.Position(); }
    boost::asio::awaitable<size_t> ReadSomeAsync(std::span<uint8_t> buffer) override {
        // Never suspends, so the read happens on the thread of the awaiting coroutine, and that is
        // the thread recorded.
        co_return ReadSomeNow(buffer);
    }
    bool ReadsWithoutWaiting() const override { return options_.readsWithoutWaiting; }
    size_t ReadSomeNow(std::span<uint8_t> buffer) override {
        {
            std::lock_guard lock(report_->mutex);
            report_->readers.insert(std::this_thread::get_id());
        }
        // Judged by the size of the buffer and not by the bytes left. With failFrom at 525288, a
        // first read of 524288 bytes passes, and a second one of more than 1000 bytes throws
        // before it touches the data.
        if (options_.failFrom >= 0 && read_ + int64_t(buffer.size()) > options_.failFrom)
            throw HalyardException("Could not read file: the disk went away");
        size_t n = inner_.ReadSomeNow(buffer);
        read_ += int64_t(n);
        return n;
    }
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t>) override { co_return; }
    void Close() override {
        std::lock_guard lock(report_->mutex);
        report_->closed = true;
    }

private:
    MemoryStream inner_;
    Options options_;
    std::shared_ptr<StreamReport> report_;
    int64_t read_ = 0;
};

// Both ways an upload reads: in its own coroutine, and on a worker for a stream that reads without
// waiting.
constexpr bool ReadModes[] = {false, true};

// The stream was read on the thread that runs the client only when it had to be.
void ExpectReadWhereItShould(StreamReport& report, bool onWorker) {
    std::lock_guard lock(report.mutex);
    if (report.readers.empty())
        return;
    bool onClientThread = report.readers.count(std::this_thread::get_id()) != 0;
    EXPECT_EQ(onClientThread, !onWorker);
    if (!onWorker) {
        EXPECT_EQ(report.readers.size(), 1u);
    }
}

} // namespace

// Parts hold 524288 bytes. A size of 10485759 is one byte short of 20 full parts and still goes up
// as a small file; one byte more makes it big. A stream that cannot seek has no known length and
// is sent as big whatever its size. With 3 full parts the end shows only after the last one, and
// no empty fourth part may follow.
TEST_F(DcTest, UploadPartsAndDescriptors) {
    struct Case {
        size_t size;
        bool seekable;
        bool big;
        int parts;
        const char* method;
    } cases[] = {
        {524288, true, false, 1, "upload.saveFilePart"},         // exactly one part
        {0, true, false, 1, nullptr},                            // nothing to send
        {10485759, true, false, 20, "upload.saveFilePart"},      // the largest small file
        {10485760, true, true, 20, "upload.saveBigFilePart"},    // the smallest big file
        {3 * 524288, false, true, 3, "upload.saveBigFilePart"},  // unknown length, ends on a boundary
        {524288 + 17, false, true, 2, "upload.saveBigFilePart"}, // unknown length, short last part
    };
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    for (bool onWorker : ReadModes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.size << (c.seekable ? " seekable" : " not seekable")
                                            << (onWorker ? ", read on a worker" : ", read in place"));
            // The server's request list grows over the whole test, so each case is measured as a
            // difference.
            int smallBefore = CountRequests("upload.saveFilePart");
            int bigBefore = CountRequests("upload.saveBigFilePart");
            auto report = std::make_shared<StreamReport>();
            TrackedStream::Options options;
            options.seekable = c.seekable;
            options.readsWithoutWaiting = onWorker;
            std::vector<std::pair<int64_t, int64_t>> progress;
            auto file = Run(client.UploadFileAsync(
                std::make_unique<TrackedStream>(c.size, options, report), "f.bin",
                [&](int64_t sent, int64_t total) { progress.emplace_back(sent, total); }));
            // The upload owns the stream and has to close it; the shared report still tells this
            // after the stream is gone.
            EXPECT_TRUE(report->closed);
            ExpectReadWhereItShould(*report, onWorker);
            if (c.big) {
                auto big = std::dynamic_pointer_cast<TL::InputFileBig>(file);
                ASSERT_TRUE(big);
                EXPECT_EQ(big->parts, c.parts);
                EXPECT_EQ(big->name, "f.bin");
            } else {
                auto small = std::dynamic_pointer_cast<TL::InputFile>(file);
                ASSERT_TRUE(small);
                EXPECT_EQ(small->parts, c.parts);
                EXPECT_EQ(small->md5_checksum, "");
            }
            int sentSmall = CountRequests("upload.saveFilePart") - smallBefore;
            int sentBig = CountRequests("upload.saveBigFilePart") - bigBefore;
            // An empty file is described as having one part, yet no part is sent and no progress
            // is reported.
            int expectedParts = c.size == 0 ? 0 : c.parts;
            EXPECT_EQ(sentSmall, c.big ? 0 : expectedParts);
            EXPECT_EQ(sentBig, c.big ? expectedParts : 0);
            ASSERT_EQ(progress.size(), size_t(expectedParts));
            for (size_t i = 1; i < progress.size(); ++i)
                EXPECT_GT(progress[i].first, progress[i - 1].first);
            if (!progress.empty()) {
                EXPECT_EQ(progress.back().first, int64_t(c.size));
                // The total is reported as -1 throughout when the length is unknown, even once the
                // last part is sent.
                EXPECT_EQ(progress.back().second, c.seekable ? int64_t(c.size) : -1);
            }
        }
    }
    // The parts went through the media-only side of the data centre.
    EXPECT_EQ(log.Count(2, "Requested connection to DC -2..."), int(std::size(cases) * std::size(ReadModes)));
    Dispose(client);
}

// The real size is 600000. In the first case 1000000 is claimed, so the second part should hold
// 1000000 - 524288 = 475712 bytes; the stream gives 600000 - 524288 = 75712, and the message names
// those and the missing 400000. In the second case the read of the second part throws, and that
// error reaches the caller unchanged. The stream is closed either way.
TEST_F(DcTest, UploadOfAStreamThatEndsEarlyOrFailsFails) {
    struct Case {
        const char* name;
        int64_t claimedLength, failFrom;
        const char* error;
    } cases[] = {
        {"shrank", 1000000, -1, "Failed to fully read stream (75712,400000)"},
        {"failed in the second part", -1, 524288 + 1000, "Could not read file: the disk went away"},
    };
    Client& client = NewClient();
    Run(client.LoginBotIfNeeded());
    for (bool onWorker : ReadModes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.name << (onWorker ? ", read on a worker" : ", read in place"));
            auto report = std::make_shared<StreamReport>();
            TrackedStream::Options options;
            options.readsWithoutWaiting = onWorker;
            options.claimedLength = c.claimedLength;
            options.failFrom = c.failFrom;
            try {
                Run(client.UploadFileAsync(std::make_unique<TrackedStream>(600000, options, report),
                                           "short.bin"));
                ADD_FAILURE() << "the stream's upload succeeded";
            } catch (const HalyardException& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_TRUE(report->closed);
            ExpectReadWhereItShould(*report, onWorker);
        }
    }
    // The client still works after each.
    EXPECT_TRUE(Run(client.Invoke(HalyardTest::GetConfig())));
    Dispose(client);
}

TEST_F(DcTest, GzipPackedAnswersAreUnpacked) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    // The fault packs the answer; the fields checked below show that it was unpacked and parsed in
    // full, list of endpoints included.
    server->AddFault("gzip");
    auto config = Run(client.Invoke(GetConfig()));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->this_dc, 2);
    EXPECT_FALSE(config->dc_options.empty());
    Dispose(client);
}

TEST_F(DcTest, AcknowledgementsLeaveInAContainerWithTheNextCall) {
    Client& client = NewClient();
    Run(client.ConnectAsync());
    // The answers to the connection set-up are content messages still to be acknowledged.
    ASSERT_GT(client.PendingAckCount(), 0u);
    EXPECT_TRUE(Run(client.Invoke(GetConfig())));
    // The log shows the container first and its contents as indented lines: the acknowledgement
    // and the call travel in one packet.
    EXPECT_GE(log.ContainingBoth(">Sending   MsgContainer", "(svc)"), 1);
    EXPECT_GE(log.Containing("            → MsgsAck"), 1);
    EXPECT_GE(log.ContainingBoth("            → Help_GetConfig", "#"), 1);
    EXPECT_EQ(client.PendingRequestCount(), 0u);
    Dispose(client);
}

// The session holds a signed-in bot when another token is given. Whether the token names a
// different bot or has no number before its colon, the stored user is signed out before the new
// sign-in is tried; the two cases differ in the log line and its level.
TEST_F(DcTest, BotLoginWithAnotherTokenSignsOutFirst) {
    struct Case {
        const char* token;
        int level;
        const char* line;
    } cases[] = {
        {"1234:another", 3, "Current logged user "},
        {"not-a-number:x", 4, "Error while verifying current bot! ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        sessionName = std::string(c.token).substr(0, 4) + ".session"; // each case signs in afresh
        Client& first = NewClient();
        auto user = Run(first.LoginBotIfNeeded());
        ASSERT_TRUE(user);
        Dispose(first);
        Client& second = NewClient();
        int logOuts = CountRequests("auth.logOut");
        int imports = CountRequests("auth.importBotAuthorization");
        // The local data centre knows only its own bot, so the sign-in with the other token fails.
        EXPECT_THROW(Run(second.LoginBotIfNeeded(std::string(c.token))), Halyard::RpcException);
        EXPECT_EQ(log.Count(c.level, c.line), 1);
        EXPECT_EQ(CountRequests("auth.logOut"), logOuts + 1);
        EXPECT_EQ(CountRequests("auth.importBotAuthorization"), imports + 1);
        // With the old user signed out and the new sign-in refused, the session must be left
        // without a user and not with the former bot's id.
        EXPECT_EQ(second.GetSession().UserId, 0);
        Dispose(second);
    }
}
