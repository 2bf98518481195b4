#include "halyard/tl/mtproto_extensions.h"

namespace TL::MTProtoExtensions {

boost::asio::awaitable<std::shared_ptr<SetClientDHParamsAnswer>>
SetClientDHParams(IInvoker& client, const Int128& nonce, const Int128& server_nonce, Bytes encrypted_data) {
    auto request = std::make_shared<Methods::SetClientDHParams>();
    request->nonce = nonce;
    request->server_nonce = server_nonce;
    request->encrypted_data = std::move(encrypted_data);
    return InvokeBareAs<std::shared_ptr<SetClientDHParamsAnswer>>(client, std::move(request));
}

} // namespace TL::MTProtoExtensions
