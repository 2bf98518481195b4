#include "halyard/tl/msg_container.h"

#include "halyard/tl/field_visitor.h"
#include "halyard/tl/serialization.h"

namespace TL {

namespace Serialization {

void WriteTLMessages(Writer& writer, const std::vector<_Message>& messages) {
    writer.WriteInt32(static_cast<int32_t>(messages.size()));
    for (const auto& m : messages) {
        writer.WriteInt64(m.msg_id);
        writer.WriteInt32(m.seqno);
        auto lengthAt = writer.Position();
        writer.WriteInt32(0);
        WriteTLObject(writer, m.body.get(), NullCtor);
        writer.PatchInt32(lengthAt, static_cast<int32_t>(writer.Position() - lengthAt - 4));
    }
}

std::vector<_Message> ReadTLMessages(Reader& reader) {
    // msg_id, seqno, length and the body's number: at least 20 bytes per item
    uint32_t count = ReadCount(reader, 20);
    std::vector<_Message> items;
    items.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        _Message m;
        m.msg_id = reader.ReadInt64();
        m.seqno = reader.ReadInt32();
        m.bytes = reader.ReadInt32();
        if (m.bytes < 0)
            Reader::ThrowEndOfStream();
        // The body is read from its own slice so a short or overlong body cannot shift the next item.
        Reader body = reader.Sub(static_cast<std::size_t>(m.bytes));
        m.body = ReadTLObject(body);
        items.push_back(std::move(m));
    }
    return items;
}

} // namespace Serialization

std::shared_ptr<MsgContainer> MsgContainer::ReadTL(Reader& reader) {
    return std::make_shared<MsgContainer>(Serialization::ReadTLMessages(reader));
}

void MsgContainer::WriteTL(Writer& writer) const {
    writer.WriteUInt32(CONSTRUCTOR);
    Serialization::WriteTLMessages(writer, messages);
}

void MsgContainer::VisitFields(FieldVisitor& visitor) const {
    visitor.BeginArray("messages");
    for (const auto& m : messages) {
        visitor.Int("msg_id", m.msg_id);
        visitor.Int("seqno", m.seqno);
        visitor.Object("body", m.body.get());
    }
    visitor.EndArray();
}

} // namespace TL
