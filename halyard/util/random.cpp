#include "halyard/util/random.h"

#include "halyard/util/errors.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace Halyard::Helpers {

void RandomBytes(std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        size_t chunk = std::min<size_t>(buffer.size() - done, INT_MAX);
        if (RAND_bytes(buffer.data() + done, static_cast<int>(chunk)) != 1)
            throw HalyardException("The strong random source failed");
        done += chunk;
    }
}

int64_t RandomLong() {
    uint8_t bytes[8];
    RandomBytes(bytes);
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    int64_t result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

std::mt19937_64& Prng() {
    thread_local std::mt19937_64 generator(static_cast<uint64_t>(RandomLong()));
    return generator;
}

int64_t PrngRange(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(Prng());
}

} // namespace Halyard::Helpers
