#include "halyard/tl/secret_chat.h"

#include "halyard/tl/field_visitor.h"
#include "halyard/tl/schema/all.h"
#include "halyard/tl/serialization.h"

namespace TL {

SecretChat::SecretChat() : peer(std::make_shared<InputEncryptedChat>()) {}

std::shared_ptr<SecretChat> SecretChat::ReadTL(Reader& reader) {
    auto o = std::make_shared<SecretChat>();
    o->flags = reader.ReadUInt32();
    o->peer = Serialization::ReadTLObject<InputEncryptedChat>(reader);
    o->salt = Serialization::ReadTLBytes(reader);
    o->authKey = Serialization::ReadTLBytes(reader);
    o->key_created = Serialization::ReadTLStamp(reader);
    o->key_useCount = reader.ReadInt32();
    o->participant_id = reader.ReadInt64();
    o->remoteLayer = reader.ReadInt32();
    o->in_seq_no = reader.ReadInt32();
    o->out_seq_no = reader.ReadInt32();
    o->exchange_id = reader.ReadInt64();
    return o;
}

void SecretChat::WriteTL(Writer& writer) const {
    writer.WriteUInt32(CONSTRUCTOR);
    writer.WriteUInt32(flags);
    Serialization::WriteTLObject(writer, peer.get(), NullCtor);
    Serialization::WriteTLBytes(writer, salt);
    Serialization::WriteTLBytes(writer, authKey);
    Serialization::WriteTLStamp(writer, key_created);
    writer.WriteInt32(key_useCount);
    writer.WriteInt64(participant_id);
    writer.WriteInt32(remoteLayer);
    writer.WriteInt32(in_seq_no);
    writer.WriteInt32(out_seq_no);
    writer.WriteInt64(exchange_id);
}

void SecretChat::VisitFields(FieldVisitor& visitor) const {
    visitor.Visit("flags", flags);
    visitor.Visit("peer", peer);
    visitor.Visit("salt", salt);
    visitor.Bytes("authKey", TL::Bytes{}); // the key itself never leaves the record
    visitor.Visit("key_created", key_created);
    visitor.Visit("key_useCount", key_useCount);
    visitor.Visit("participant_id", participant_id);
    visitor.Visit("remoteLayer", remoteLayer);
    visitor.Visit("in_seq_no", in_seq_no);
    visitor.Visit("out_seq_no", out_seq_no);
    visitor.Visit("exchange_id", exchange_id);
}

} // namespace TL
