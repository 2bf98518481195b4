#pragma once
// The local record of a secret chat (number 0xfefefefe, never sent to a server). It is registered
// in the constructor table so that a stored record reads back.

#include "halyard/tl/bytes.h"
#include "halyard/tl/object.h"
#include "halyard/tl/time.h"

#include <cstdint>
#include <memory>

namespace TL {

class InputEncryptedChat;

class SecretChat final : public IObject {
public:
    static constexpr uint32_t CONSTRUCTOR = 0xfefefefe;
    static constexpr ClassInfo Info{"SecretChat", CONSTRUCTOR, nullptr, false, 0x56730bcc};

    uint32_t flags = 0;
    std::shared_ptr<InputEncryptedChat> peer; // a new record holds an empty one
    Bytes salt;
    Bytes authKey;
    DateTime key_created{};
    int32_t key_useCount = 0;
    int64_t participant_id = 0;
    int32_t remoteLayer = 46;
    int32_t in_seq_no = -2;
    int32_t out_seq_no = 0;
    int64_t exchange_id = 0;

    SecretChat();
    static std::shared_ptr<SecretChat> ReadTL(Reader& reader);
    void WriteTL(Writer& writer) const override;
    const ClassInfo& GetClassInfo() const override { return Info; }
    void VisitFields(FieldVisitor& visitor) const override;
};

} // namespace TL
