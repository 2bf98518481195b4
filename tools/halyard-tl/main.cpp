// halyard-tl: reads one boxed TL object (or request) per line of hexadecimal on standard input.
//   halyard-tl json        prints each as one line of JSON (type name and fields)
//   halyard-tl roundtrip   prints the hexadecimal of the object read and written again
// A line that cannot be read prints "error: " and the failure's message.

#include "halyard/tl/json_dump.h"
#include "halyard/tl/reader.h"
#include "halyard/tl/serialization.h"
#include "halyard/tl/writer.h"

#include <fmt/format.h>

#include <cctype>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ParseHex(const std::string& line) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::invalid_argument(fmt::format("not hexadecimal: '{}'", c));
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hexadecimal digits");
    return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
    std::string out;
    for (auto b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

std::string Process(const std::string& mode, const std::string& line) {
    auto bytes = ParseHex(line);
    TL::Reader reader(bytes);
    TL::ObjectPtr object = TL::Serialization::ReadTLRequestOrObject(reader);
    if (!reader.AtEnd())
        throw std::runtime_error(fmt::format("{} bytes left after the object", reader.Remaining()));
    if (mode == "json")
        return TL::ToJsonLine(object.get());
    TL::Writer writer;
    if (object)
        object->WriteTL(writer);
    else
        writer.WriteRaw(std::span(bytes).first(4)); // a null entry is its own number
    return ToHex(writer.Data());
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "json" && mode != "roundtrip") {
        std::cerr << "usage: halyard-tl json|roundtrip < lines-of-hex\n";
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        try {
            std::cout << Process(mode, line) << '\n';
        } catch (const std::exception& e) {
            std::cout << "error: " << e.what() << '\n';
        }
    }
    return 0;
}
