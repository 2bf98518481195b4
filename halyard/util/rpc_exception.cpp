#include "halyard/util/errors.h"

#include <cctype>
#include <charconv>

namespace Halyard {

bool RpcException::Is(std::string_view name) const {
    const std::string_view own = Name();
    if (name == own)
        return true;
    if (Parameter < 0)
        return false;
    // A name with its number: the same text around the place where ours has X.
    for (size_t x = own.find('X'); x != std::string_view::npos; x = own.find('X', x + 1)) {
        if (x > 0 && own[x - 1] != '_')
            continue;
        std::string_view head = own.substr(0, x), tail = own.substr(x + 1);
        if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
            !name.ends_with(tail))
            continue;
        std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
        int value = -1;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && end == digits.data() + digits.size() && value == Parameter)
            return true;
    }
    return false;
}

RpcException::Family RpcException::Kind() const noexcept {
    switch (ErrorCode) {
    case 303:
        return Family::SeeOther;
    case 400:
        return Family::BadRequest;
    case 401:
        return Family::Unauthorized;
    case 403:
        return Family::Forbidden;
    case 404:
        return Family::NotFound;
    case 406:
        return Family::NotAcceptable;
    case 420:
        return Family::Flood;
    default:
        return ErrorCode >= 500 || ErrorCode < 0 ? Family::Internal : Family::Other;
    }
}

std::optional<std::chrono::seconds> RpcException::FloodWait() const noexcept {
    if (ErrorCode != 420 || Parameter < 0 || !(Name().ends_with("_WAIT_X") || Name().ends_with("_DELAY_X")))
        return std::nullopt;
    return std::chrono::seconds(Parameter);
}

std::optional<int> RpcException::MigrateDc() const noexcept {
    if (ErrorCode != 303 || Parameter < 0 || !Name().ends_with("_MIGRATE_X"))
        return std::nullopt;
    return Parameter;
}

bool RpcException::IsInvalidArgument() const noexcept {
    return ErrorCode == 400 && Name().ends_with("_INVALID");
}

std::string_view RpcException::RetryAdvice() const noexcept {
    switch (Kind()) {
    case Family::SeeOther:
        return "send the request again to the data centre the error names";
    case Family::BadRequest:
        return "the request's data is wrong: correct it (or have the user correct what they entered) "
               "before sending it again";
    case Family::Unauthorized:
        return "the session is not signed in: sign in again";
    case Family::Forbidden:
        return "a privacy or rights refusal: the action is not allowed for this account";
    case Family::NotFound:
        return "the object or method does not exist";
    case Family::NotAcceptable:
        return "refused; show the user nothing of it, the server sends its own notice as an update";
    case Family::Flood:
        return "too many requests: wait the seconds the error gives before sending it again";
    case Family::Internal:
        return "the server failed while handling the request: send it again later";
    case Family::Other:
        break;
    }
    return "an error the public error page does not group";
}

} // namespace Halyard
