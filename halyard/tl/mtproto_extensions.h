#pragma once
// Builders of the service requests sent before an authorization key exists (unencrypted).

#include "halyard/tl/invoker.h"
#include "halyard/tl/schema/all.h"

namespace TL::MTProtoExtensions {

// set_client_DH_params through IInvoker::InvokeBare.
boost::asio::awaitable<std::shared_ptr<SetClientDHParamsAnswer>>
SetClientDHParams(IInvoker& client, const Int128& nonce, const Int128& server_nonce, Bytes encrypted_data);

} // namespace TL::MTProtoExtensions
