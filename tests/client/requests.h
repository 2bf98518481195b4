#pragma once
// Requests the client tests send to halyard-testdc.

#include "halyard/client/client.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/schema/extensions.h"
#include "testdc/server.h"

#include <memory>

namespace HalyardTest {

inline std::shared_ptr<TL::IMethod<std::shared_ptr<TL::Config>>> GetConfig() {
    return std::make_shared<TL::Methods::Help_GetConfig>();
}

inline std::shared_ptr<TL::IMethod<std::shared_ptr<TL::Updates_State>>> GetState() {
    return std::make_shared<TL::Methods::Updates_GetState>();
}

// The id of the account the client is signed in as, from users.getUsers (which the data centre
// answers only for a signed-in key); 0 when no user comes back.
inline boost::asio::awaitable<int64_t> SelfId(Halyard::Client& client) {
    auto request = std::make_shared<TL::Methods::Users_GetUsers>();
    request->id = {std::make_shared<TL::InputUserSelf>()};
    auto users = TL::ValueAs<std::vector<std::shared_ptr<TL::UserBase>>>(co_await client.Invoke(request));
    auto self = users.empty() ? nullptr : std::dynamic_pointer_cast<TL::User>(users.front());
    co_return self ? self->id : 0;
}

// The data centre's channel.
inline std::shared_ptr<TL::InputPeer> Channel() {
    auto channel = std::make_shared<TL::InputPeerChannel>();
    channel->channel_id = HalyardTestDC::DefaultCredentials::ChannelId;
    channel->access_hash = HalyardTestDC::DefaultCredentials::ChannelAccessHash;
    return channel;
}

// messages.uploadMedia of an uploaded file: the data centre answers it only when it holds every part.
inline boost::asio::awaitable<std::shared_ptr<TL::MessageMedia>>
MakeDocument(Halyard::Client& client, std::shared_ptr<TL::InputFileBase> file) {
    auto document = std::make_shared<TL::InputMediaUploadedDocument>();
    document->flags = 0;
    document->file = std::move(file);
    document->mime_type = "application/octet-stream";
    std::shared_ptr<TL::InputMedia> media = document;
    co_return co_await TL::SchemaExtensions::Messages_UploadMedia(client, Channel(), media);
}

} // namespace HalyardTest
