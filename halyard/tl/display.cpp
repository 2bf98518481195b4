// Display texts of schema objects, for log lines.
#include "halyard/tl/schema/all.h"

#include <fmt/format.h>

#include <cctype>

namespace TL {

namespace {

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

std::optional<std::string> MainUsernameOf(const std::string& username,
                                          const std::vector<std::shared_ptr<Username>>& all) {
    if (!username.empty())
        return username;
    for (const auto& u : all)
        if (u && (u->flags & 0x2u))
            return u->username;
    return std::nullopt;
}

std::string DigitGrouped(int64_t n) {
    std::string digits = std::to_string(n < 0 ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n));
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

// "SendMessageUploadVideoAction" -> "uploading video"; "SendMessageChooseStickerAction" -> "choosing
// sticker".
std::string ActionText(std::string name) {
    if (auto at = name.rfind("::"); at != std::string::npos)
        name = name.substr(at + 2);
    if (name.rfind("SendMessage", 0) == 0)
        name = name.substr(11);
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, "Action") == 0)
        name.resize(name.size() - 6);
    std::vector<std::string> words;
    for (char c : name) {
        if (std::isupper(static_cast<unsigned char>(c)) || words.empty())
            words.emplace_back();
        words.back().push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (words.empty())
        return "";
    if (words.size() == 1)
        return words[0];
    std::string first = words[0];
    if (!first.empty() && first.back() == 'e')
        first.pop_back();
    std::string out = first + "ing";
    for (std::size_t i = 1; i < words.size(); ++i)
        out += " " + words[i];
    return out;
}

} // namespace

std::optional<std::string> User::MainUsername() const {
    return MainUsernameOf(username, usernames);
}
std::optional<std::string> Channel::MainUsername() const {
    return MainUsernameOf(username, usernames);
}

std::string PeerUser::ToString() const {
    return "user " + std::to_string(user_id);
}
std::string PeerChat::ToString() const {
    return "chat " + std::to_string(chat_id);
}
std::string PeerChannel::ToString() const {
    return "channel " + std::to_string(channel_id);
}

std::string User::ToString() const {
    if (auto main = MainUsername())
        return "@" + *main;
    if (!last_name.empty())
        return first_name + " " + last_name;
    return first_name;
}

std::string ChatEmpty::ToString() const {
    return "ChatEmpty " + std::to_string(id);
}

std::string Chat::ToString() const {
    return "Chat " + Quoted(title) + ((flags & 0x20u) ? " [deactivated]" : "");
}

std::string ChatForbidden::ToString() const {
    return "ChatForbidden " + std::to_string(id) + " " + Quoted(title);
}

std::string Channel::ToString() const {
    std::string kind = (flags & 0x20u) ? "Channel " : "Group ";
    if (auto main = MainUsername())
        return kind + "@" + *main;
    return kind + Quoted(title);
}

std::string ChannelForbidden::ToString() const {
    return "ChannelForbidden " + std::to_string(id) + " " + Quoted(title);
}

std::string MessageEmpty::ToString() const {
    return "(no message)";
}

std::string Message::ToString() const {
    const auto& who = from_id ? from_id : peer_id;
    std::string id = who ? std::to_string(who->ID()) : "";
    return id + "> " + message + " " + (media ? media->ToString() : "");
}

std::string MessageService::ToString() const {
    const auto& who = from_id ? from_id : peer_id;
    std::string id = who ? std::to_string(who->ID()) : "";
    std::string name = action ? action->TypeName() : "";
    return id + " [" + (name.size() > 13 ? name.substr(13) : "") + "]";
}

std::string Document::ToString() const {
    std::string name;
    for (const auto& a : attributes)
        if (auto f = std::dynamic_pointer_cast<DocumentAttributeFilename>(a)) {
            name = f->file_name;
            break;
        }
    if (name.empty())
        name = "Document " + mime_type;
    return name + " " + DigitGrouped(size) + " bytes";
}

std::string SendMessageAction::ToString() const {
    return ActionText(TypeName());
}

} // namespace TL
