#include "halyard/tl/json_dump.h"

#include "halyard/tl/field_visitor.h"

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace TL {

namespace {

std::string Hex(const uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
        out += fmt::format("{:02x}", data[i]);
    return out;
}

class JsonBuilder final : public FieldVisitor {
public:
    nlohmann::ordered_json Build(const IObject* object) {
        if (!object)
            return nullptr;
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["_"] = object->TypeName();
        stack_.push_back(&o);
        object->VisitFields(*this);
        stack_.pop_back();
        return o;
    }

    void Int(const char* name, int64_t value) override { Put(name, value); }
    void Flags(const char* name, uint32_t value) override { Put(name, value); }
    void Double(const char* name, double value) override { Put(name, value); }
    void Bool(const char* name, bool value) override { Put(name, value); }
    void String(const char* name, const std::string& value) override { Put(name, value); }
    void Bytes(const char* name, const TL::Bytes& value) override {
        Put(name, Hex(value.data(), value.size()));
    }
    void Time(const char* name, DateTime value) override {
        auto day = std::chrono::floor<std::chrono::days>(value);
        std::chrono::year_month_day ymd{day};
        std::chrono::hh_mm_ss hms{value - day};
        Put(name, fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              hms.hours().count(), hms.minutes().count(), hms.seconds().count()));
    }
    void Raw(const char* name, const uint8_t* data, std::size_t size) override { Put(name, Hex(data, size)); }
    void Object(const char* name, const IObject* value) override { Put(name, JsonBuilder().Build(value)); }
    void BeginArray(const char* name) override {
        Put(name, nlohmann::ordered_json::array());
        auto& top = *stack_.back();
        stack_.push_back(top.is_array() ? &top.back() : &top[name]);
    }
    void EndArray() override { stack_.pop_back(); }

private:
    void Put(const char* name, nlohmann::ordered_json value) {
        auto& top = *stack_.back();
        if (top.is_array() || !name)
            top.push_back(std::move(value));
        else
            top[name] = std::move(value);
    }

    std::vector<nlohmann::ordered_json*> stack_;
};

} // namespace

std::string ToJsonLine(const IObject* object) {
    return JsonBuilder().Build(object).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace TL
