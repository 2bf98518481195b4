// JSON documents as schema JSONValue objects (the initConnection params), and their texts.
#include "halyard/tl/schema/all.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace TL {

namespace {

template <typename Json> std::shared_ptr<JSONValue> Convert(const Json& e) {
    if (e.is_object()) {
        auto o = std::make_shared<JsonObject>();
        for (auto it = e.begin(); it != e.end(); ++it) {
            auto member = std::make_shared<JsonObjectValue>();
            member->key = it.key();
            member->value = Convert(it.value());
            o->value.push_back(std::move(member));
        }
        return o;
    }
    if (e.is_array()) {
        auto o = std::make_shared<JsonArray>();
        for (const auto& item : e)
            o->value.push_back(Convert(item));
        return o;
    }
    if (e.is_string()) {
        auto o = std::make_shared<JsonString>();
        o->value = e.template get<std::string>();
        return o;
    }
    if (e.is_number()) {
        auto o = std::make_shared<JsonNumber>();
        o->value = e.template get<double>();
        return o;
    }
    if (e.is_boolean()) {
        auto o = std::make_shared<JsonBool>();
        o->value = e.template get<bool>();
        return o;
    }
    return std::make_shared<JsonNull>();
}

std::string TextOf(const std::shared_ptr<JSONValue>& v) {
    return v ? v->ToString() : "null";
}

} // namespace

std::shared_ptr<JSONValue> JSONValue::FromJsonElement(const nlohmann::ordered_json& element) {
    return Convert(element);
}
std::shared_ptr<JSONValue> JSONValue::FromJsonElement(const nlohmann::json& element) {
    return Convert(element);
}

std::shared_ptr<JsonObjectValue> JSONValue::FromJsonProperty(const std::string& key,
                                                             const nlohmann::ordered_json& value) {
    auto member = std::make_shared<JsonObjectValue>();
    member->key = key;
    member->value = Convert(value);
    return member;
}

std::string JsonNumber::ToString() const {
    return fmt::format("{}", value);
}

std::string JsonString::ToString() const {
    return nlohmann::json(value).dump();
}

std::string JsonArray::ToString() const {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i)
            out += ',';
        out += TextOf(value[i]);
    }
    return out + "]";
}

std::string JsonObject::ToString() const {
    std::string out = "{";
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i)
            out += ',';
        out += value[i] ? value[i]->ToString() : std::string("null");
    }
    return out + "}";
}

std::string JsonObjectValue::ToString() const {
    return nlohmann::json(key).dump() + ":" + TextOf(value);
}

} // namespace TL
