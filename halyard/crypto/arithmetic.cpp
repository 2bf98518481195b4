#include "halyard/crypto/arithmetic.h"

#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <random>
#include <stdexcept>
#include <string>

namespace Halyard::Helpers {

std::atomic<int> MillerRabinIterations{64};

std::vector<uint8_t> ToBigEndian(uint64_t value) {
    size_t length = 1;
    for (uint64_t v = value >> 8; v != 0; v >>= 8)
        ++length;
    std::vector<uint8_t> bytes(length);
    for (size_t i = length; i-- > 0; value >>= 8)
        bytes[i] = static_cast<uint8_t>(value);
    return bytes;
}

uint64_t FromBigEndian(std::span<const uint8_t> bytes) {
    if (bytes.size() > 8)
        throw std::invalid_argument("expected bytes length <= 8 but got " + std::to_string(bytes.size()));
    uint64_t value = 0;
    for (uint8_t b : bytes)
        value = (value << 8) | b;
    return value;
}

std::vector<uint8_t> To256Bytes(const BigInteger& value) {
    if (value.IsNegative() || value.BitLength() > 2048)
        throw std::out_of_range("value does not fit in 256 bytes");
    std::vector<uint8_t> bytes(256);
    BN_bn2binpad(value.Get(), bytes.data(), 256);
    return bytes;
}

namespace {

// (a + b) mod m for a, b < m, without overflow for any m.
inline uint64_t AddMod(uint64_t a, uint64_t b, uint64_t m) {
    return a >= m - b ? a - (m - b) : a + b;
}

// (x * x + c) mod pq by double-and-add, so no 128-bit product is needed.
uint64_t SquarePlus(uint64_t x, uint64_t c, uint64_t pq) {
    uint64_t accumulator = c % pq;
    uint64_t m = x % pq;
    for (uint64_t bits = x; bits != 0; bits >>= 1) {
        if (bits & 1)
            accumulator = AddMod(accumulator, m, pq);
        m = AddMod(m, m, pq);
    }
    return accumulator;
}

uint64_t Gcd(uint64_t a, uint64_t b) {
    while (a != 0) {
        uint64_t t = b % a;
        b = a;
        a = t;
    }
    return b;
}

} // namespace

uint64_t PQFactorize(uint64_t pq) {
    if (pq < 2)
        return 1;
    std::mt19937_64 prng(static_cast<uint64_t>(RandomLong()));
    std::uniform_int_distribution<uint64_t> startC(17, 31);
    std::uniform_int_distribution<uint64_t> start31(0, (1ULL << 31) - 2);
    int attempt = 0;
    uint64_t steps = 0;
    uint64_t g = 0;
    do {
        uint64_t c = startC(prng) % (pq - 1);
        uint64_t r1 = start31(prng), r2 = start31(prng);
        uint64_t x = ((r1 + r2) << 31) % (pq - 1) + 1;
        uint64_t y = x;
        uint64_t limit = 1ULL << (18 + std::min(attempt, 5));
        for (uint64_t k = 1; k < limit; ++k) {
            ++steps;
            x = SquarePlus(x, c, pq);
            uint64_t d = x >= y ? x - y : pq + x - y;
            g = Gcd(d, pq);
            if (g != 1)
                break;
            if ((k & (k - 1)) == 0)
                y = x;
        }
        if (g > 1 && g < pq)
            break;
        ++attempt;
    } while (attempt < 3 || steps < 1000);
    if (g == 0)
        return 0;
    uint64_t other = pq / g;
    return g < other ? g : other;
}

bool IsProbablePrime(const BigInteger& n) {
    BigInteger one(1);
    BigInteger m = n - one;
    if (m.IsNegative() || m.IsZero())
        return false;
    if (!n.IsOdd() && n > BigInteger(2))
        return false;
    int s = 0;
    BigInteger d = m;
    while (!d.IsZero() && !d.IsOdd()) {
        d = d >> 1;
        ++s;
    }
    int bits = n.BitLength();
    std::vector<uint8_t> buffer(bits / 8 + 1);
    uint8_t mask = static_cast<uint8_t>((1 << (bits % 8)) - 1);

    int rounds = MillerRabinIterations.load();
    if (rounds < 15)
        Logf(3, "MillerRabinIterations ({}) is below the minimal level of safety (15)", rounds);
    if (rounds < 1)
        return true;

    BN_CTX* ctx = ThreadBnContext();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    if (mont == nullptr || BN_MONT_CTX_set(mont, n.Get(), ctx) != 1) {
        BN_MONT_CTX_free(mont);
        throw std::bad_alloc();
    }
    struct MontGuard {
        BN_MONT_CTX* mont;
        ~MontGuard() { BN_MONT_CTX_free(mont); }
    } guard{mont};

    BigInteger three(3);
    BigInteger x;
    for (int round = 0; round < rounds;) {
        RandomBytes(buffer);
        buffer.back() &= mask;
        BigInteger a = BigInteger::FromLittleEndian(buffer);
        if (a < three || a >= m)
            continue;
        BigInteger base = a - one;
        if (BN_mod_exp_mont(x.Get(), base.Get(), d.Get(), n.Get(), ctx, mont) != 1)
            throw std::runtime_error("modular exponentiation failed");
        ++round;
        if (x == one || x == m)
            continue;
        bool passed = false;
        for (int i = 1; i < s && !passed; ++i) {
            if (BN_mod_sqr(x.Get(), x.Get(), n.Get(), ctx) != 1)
                throw std::runtime_error("modular squaring failed");
            if (x == one)
                return false;
            passed = x == m;
        }
        if (!passed)
            return false;
    }
    return true;
}

} // namespace Halyard::Helpers
