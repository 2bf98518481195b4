#pragma once
// A libFuzzer dictionary of every constructor and request number the tables know, written when
// HALYARD_FUZZ_WRITE_DICT names a file; scripts/fuzz.sh asks for it before a run.

#include "halyard/tl/layer.h"

#include <cstdio>
#include <cstdlib>
#include <set>

namespace HalyardFuzz {

inline void WriteTLDictionaryIfAsked() {
    const char* path = std::getenv("HALYARD_FUZZ_WRITE_DICT");
    if (!path || !*path)
        return;
    std::set<uint32_t> numbers;
    for (const auto& [ctor, reader] : TL::Layer::Constructors())
        numbers.insert(ctor);
    for (const auto& [ctor, reader] : TL::Layer::RequestReaders())
        numbers.insert(ctor);
    numbers.insert(0x1cb5c415); // vector
    std::FILE* out = std::fopen(path, "w");
    if (!out) {
        std::perror(path);
        std::exit(1);
    }
    for (uint32_t n : numbers)
        std::fprintf(out, "\"\\x%02x\\x%02x\\x%02x\\x%02x\"\n", n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff,
                     n >> 24);
    std::fclose(out);
    std::exit(0);
}

} // namespace HalyardFuzz
