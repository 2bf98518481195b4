// The ordered update stream: two background loops of the main client, one handing over the
// updates ready in order, one making the fetches the state machine asks for when it asks.

#include "halyard/client/update_feed.h"

#include "halyard/client/internal.h"
#include "halyard/tl/schema/all.h"
#include "halyard/util/log.h"

namespace Halyard {

using boost::asio::awaitable;
using namespace Internal;
using Updates::Fetch;

namespace {

// A save writes and flushes the whole session file: during a burst, one per this many updates.
constexpr int SaveEvery = 100;
// What a bot may ask of a channel's difference at once.
constexpr int ChannelDifferenceLimit = 1000;

void Signal(AsyncSemaphore& signal) {
    if (signal.CurrentCount() == 0)
        signal.Release();
}

std::string FetchName(const Fetch& fetch) {
    switch (fetch.kind) {
    case Fetch::Kind::State:
        return "the update state";
    case Fetch::Kind::Difference:
        return "the update difference";
    case Fetch::Kind::ChannelDifference:
        return fmt::format("the difference of channel {}", fetch.channelId);
    }
    return "updates";
}

template <typename T> awaitable<std::shared_ptr<T>> Call(Client& client, TL::MethodPtr request) {
    TL::Value value = co_await client.Invoke(std::move(request));
    co_return TL::ValueAs<std::shared_ptr<T>>(std::move(value));
}

} // namespace

awaitable<void> Client::ReceiveUpdatesAsync() {
    if (!state_->mainClient)
        throw HalyardException("Updates are received through the main client");
    if (state_->disposing || state_->disposed)
        throw ObjectDisposedError("Halyard.Client was disposed");
    if (!state_->updateFeed)
        state_->updateFeed = std::make_unique<UpdateFeed>(*this);
    co_await state_->updateFeed->StartAsync();
}

const PeerCache& Client::Peers() const {
    static const PeerCache none;
    return state_->updateFeed ? state_->updateFeed->Peers() : none;
}

UpdateFeed::UpdateFeed(Client& client) : client_(client), machine_(client.GapWait), dispatcher_(client) {}

awaitable<void> UpdateFeed::StartAsync() {
    if (!caughtUp_) {
        int64_t userId = client_.state_->session->UserId;
        if (userId == 0)
            throw HalyardException("The update stream needs a signed-in account: sign in first");
        caughtUp_.emplace();
        machine_.Start(userId, client_.state_->session->Updates);
        client_.Spawn(DeliverLoopAsync());
        client_.Spawn(FetchLoopAsync());
    }
    Completion<void> caughtUp = *caughtUp_;
    co_await caughtUp.Wait();
}

void UpdateFeed::Notice(const TL::ObjectPtr& object) {
    if (!object || !caughtUp_)
        return;
    if (TL::IsInstanceOf(*object, TL::UpdatesBase::Info))
        Feed(std::static_pointer_cast<TL::UpdatesBase>(object));
    else if (std::dynamic_pointer_cast<TL::NewSessionCreated>(object) ||
             std::dynamic_pointer_cast<ReactorError>(object)) {
        // A new session may have lost what the old one had queued; a connection that failed for
        // good is made again by the fetch.
        machine_.CatchUp();
        WakeFetches();
    }
}

void UpdateFeed::NoticeResult(const std::shared_ptr<TL::UpdatesBase>& updates) {
    if (caughtUp_)
        Feed(updates);
}

void UpdateFeed::OnConnected() {
    // The first catch-up covers the connection it was made on; its calls go again on a new one.
    if (!caughtUp_ || !caughtUp_->IsCompleted())
        return;
    machine_.CatchUp();
    WakeFetches();
}

void UpdateFeed::OnDisposing() {
    if (!caughtUp_)
        return;
    SaveState();
    caughtUp_->TrySetException(std::make_exception_ptr(ObjectDisposedError("Halyard.Client was disposed")));
    WakeDelivery();
    WakeFetches();
}

void UpdateFeed::Feed(const std::shared_ptr<TL::UpdatesBase>& updates) {
    if (!updates)
        return;
    machine_.OnUpdates(updates);
    WakeDelivery();
    WakeFetches();
}

bool UpdateFeed::Ending() const {
    return client_.state_->disposing || client_.state_->disposed;
}

void UpdateFeed::WakeDelivery() {
    Signal(deliverySignal_);
}

void UpdateFeed::WakeFetches() {
    Signal(fetchSignal_);
}

void UpdateFeed::SaveState() {
    if (unsaved_ == 0 && client_.state_->session->Updates == machine_.Committed())
        return;
    client_.state_->session->Updates = machine_.Committed();
    unsaved_ = 0;
    try {
        client_.SaveSession();
    } catch (...) {
        Logf(4, "{}>Could not save the update state: {}", client_.LogTag(),
             DescribeException(std::current_exception()));
    }
}

awaitable<void> UpdateFeed::DeliverLoopAsync() {
    for (;;) {
        while (!machine_.Ready().empty() && !Ending()) {
            Updates::Step step = std::move(machine_.Ready().front());
            machine_.Ready().pop_front();
            co_await dispatcher_.HandOverAsync(step);
            // A handler cut short by the disposal did not have its update: the next run gets it.
            if (Ending())
                break;
            machine_.Commit(step);
            if (++unsaved_ >= SaveEvery)
                SaveState();
        }
        if (Ending())
            co_return;
        SaveState();
        if (machine_.CaughtUp())
            caughtUp_->TrySetResult();
        co_await deliverySignal_.AcquireAsync();
    }
}

awaitable<void> UpdateFeed::FetchLoopAsync() {
    using Clock = Updates::UpdateStateMachine::Clock;
    for (;;) {
        if (Ending())
            co_return;
        machine_.Tick();
        std::vector<Fetch> fetches = machine_.TakeFetches();
        for (const Fetch& fetch : fetches)
            co_await FetchAsync(fetch);
        if (!fetches.empty()) {
            WakeDelivery();
            continue;
        }
        std::optional<Clock::time_point> deadline = machine_.NextDeadline();
        if (!deadline) {
            co_await fetchSignal_.AcquireAsync();
            continue;
        }
        auto wait = std::max(Clock::duration::zero(), *deadline - Clock::now());
        try {
            co_await WithTimeout(fetchSignal_.AcquireAsync(), wait);
        } catch (const boost::system::system_error& e) {
            if (e.code() != boost::asio::error::timed_out)
                throw;
        }
    }
}

awaitable<void> UpdateFeed::FetchAsync(Fetch fetch) {
    std::exception_ptr failure;
    try {
        switch (fetch.kind) {
        case Fetch::Kind::State: {
            TL::MethodPtr request = std::make_shared<TL::Methods::Updates_GetState>();
            auto state = co_await Call<TL::Updates_State>(client_, std::move(request));
            if (state)
                machine_.OnState(*state);
            break;
        }
        case Fetch::Kind::Difference: {
            auto request = std::make_shared<TL::Methods::Updates_GetDifference>();
            request->pts = fetch.pts;
            request->qts = fetch.qts;
            request->date = TL::FromUnixSeconds(fetch.date);
            TL::MethodPtr method = std::move(request);
            auto difference = co_await Call<TL::Updates_DifferenceBase>(client_, std::move(method));
            if (auto tooLong = std::dynamic_pointer_cast<TL::Updates_DifferenceTooLong>(difference))
                Logf(3, "{}>The update difference from pts {} is too long: going on from pts {}",
                     client_.LogTag(), fetch.pts, tooLong->pts);
            machine_.OnDifference(difference);
            break;
        }
        case Fetch::Kind::ChannelDifference: {
            auto channel = std::make_shared<TL::InputChannel>();
            channel->channel_id = fetch.channelId;
            channel->access_hash = fetch.accessHash;
            auto request = std::make_shared<TL::Methods::Updates_GetChannelDifference>();
            request->channel = channel;
            request->pts = fetch.pts;
            request->limit = ChannelDifferenceLimit;
            TL::MethodPtr method = std::move(request);
            auto difference = co_await Call<TL::Updates_ChannelDifferenceBase>(client_, std::move(method));
            machine_.OnChannelDifference(fetch.channelId, difference);
            break;
        }
        }
        co_return;
    } catch (const ObjectDisposedError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (Ending())
        co_return;
    int code = 0;
    try {
        std::rethrow_exception(failure);
    } catch (const RpcException& e) {
        code = e.ErrorCode;
    } catch (...) {
    }
    // The server says no for good (the account left the channel, say): the channel is let go.
    if (fetch.kind == Fetch::Kind::ChannelDifference && code >= 400 && code < 500 && code != 420) {
        Logf(3, "{}>Leaving the updates of channel {}: {}", client_.LogTag(), fetch.channelId,
             DescribeException(failure));
        machine_.DropChannel(fetch.channelId);
        co_return;
    }
    Logf(3, "{}>Could not fetch {}, trying again: {}", client_.LogTag(), FetchName(fetch),
         DescribeException(failure));
    // A program waiting for the stream to start learns that the server refuses it.
    if ((code == 400 || code == 401 || code == 403) && !caughtUp_->IsCompleted())
        caughtUp_->TrySetException(failure);
    machine_.OnFetchFailed(fetch);
    co_await DelayAsync(client_.ReconnectDelay);
}

} // namespace Halyard
