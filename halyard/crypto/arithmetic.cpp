#include "halyard/crypto/arithmetic.h"

#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>

namespace Halyard::Helpers {

namespace {
// A GCC/Clang extension type, declared once so that pedantic builds accept it.
__extension__ typedef unsigned __int128 UInt128;
} // namespace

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

// Multiplication modulo an odd n in Montgomery form: a 128-bit product and a reduction by
// multiplications, where a 128-by-64-bit division would cost several times as much. The walk
// below never leaves that form: the gcd of a Montgomery residue with n is the gcd of the plain
// one, and squaring in the form is still a rho iteration (with another constant).
class Montgomery {
public:
    explicit Montgomery(uint64_t n) : n_(n), inverse_(n) {
        // Newton's iteration doubles the correct low bits each time: 3, 6, 12, 24, 48, 96.
        for (int i = 0; i < 5; ++i)
            inverse_ *= 2 - n * inverse_;
    }

    // a * b / 2^64 mod n, for a, b < n; any odd n below 2^64.
    uint64_t Multiply(uint64_t a, uint64_t b) const {
        UInt128 t = static_cast<UInt128>(a) * b;
        uint64_t high = static_cast<uint64_t>(t >> 64);
        uint64_t m = static_cast<uint64_t>(t) * inverse_;
        // The low halves of t and m * n are equal by the choice of m, so only the high halves count.
        uint64_t mnHigh = static_cast<uint64_t>((static_cast<UInt128>(m) * n_) >> 64);
        return high >= mnHigh ? high - mnHigh : high - mnHigh + n_;
    }

private:
    uint64_t n_;
    uint64_t inverse_;
};

uint64_t Gcd(uint64_t a, uint64_t b) {
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    int shift = __builtin_ctzll(a | b);
    a >>= __builtin_ctzll(a);
    while (b != 0) {
        b >>= __builtin_ctzll(b);
        if (a > b)
            std::swap(a, b);
        b -= a;
    }
    return a << shift;
}

inline uint64_t Distance(uint64_t x, uint64_t y) {
    return x >= y ? x - y : y - x;
}

// Differences multiplied together before each gcd: one gcd then costs about as much as a step.
constexpr uint64_t GcdBatch = 128;

// One walk of Brent's variant from x with constant c, at most `limit` steps (added to `steps`):
// a divisor of n, which is 1 when the walk found nothing and n when it closed its cycle at once.
uint64_t BrentWalk(const Montgomery& mont, uint64_t n, uint64_t x, uint64_t c, uint64_t limit,
                   uint64_t& steps) {
    auto next = [&](uint64_t v) { return AddMod(mont.Multiply(v, v), c, n); };
    uint64_t taken = 0;
    uint64_t y = x;
    for (uint64_t r = 1;; r *= 2) {
        x = y;
        for (uint64_t i = 0; i < r && taken < limit; ++i, ++taken)
            y = next(y);
        for (uint64_t k = 0; k < r && taken < limit; k += GcdBatch) {
            uint64_t saved = y;
            uint64_t product = 1;
            uint64_t batch = std::min(GcdBatch, r - k);
            for (uint64_t i = 0; i < batch && taken < limit; ++i, ++taken) {
                y = next(y);
                product = mont.Multiply(product, Distance(x, y));
            }
            uint64_t g = Gcd(product, n);
            if (g == 1)
                continue;
            if (g == n) {
                // Two factors closed in the same batch, or the walk met x: retrace it one step at a time.
                y = saved;
                for (uint64_t i = 0; i < batch; ++i) {
                    y = next(y);
                    g = Gcd(Distance(x, y), n);
                    if (g != 1)
                        break;
                }
            }
            steps += taken;
            return g;
        }
        if (taken >= limit) {
            steps += taken;
            return 1;
        }
    }
}

} // namespace

uint64_t PQFactorize(uint64_t pq) {
    if (pq < 2)
        return 1;
    // The Montgomery form needs an odd modulus; 2 is then the smaller factor of any even pq above 2.
    if (pq % 2 == 0)
        return pq == 2 ? 1 : 2;
    Montgomery mont(pq);
    std::mt19937_64 prng(static_cast<uint64_t>(RandomLong()));
    std::uniform_int_distribution<uint64_t> startC(17, 31);
    std::uniform_int_distribution<uint64_t> start31(0, (1ULL << 31) - 2);
    int attempt = 0;
    uint64_t steps = 0;
    uint64_t g = 1;
    do {
        uint64_t c = startC(prng) % (pq - 1);
        uint64_t r1 = start31(prng), r2 = start31(prng);
        uint64_t x = ((r1 + r2) << 31) % (pq - 1) + 1;
        uint64_t limit = 1ULL << (18 + std::min(attempt, 5));
        g = BrentWalk(mont, pq, x, c, limit, steps);
        if (g > 1 && g < pq)
            break;
        ++attempt;
    } while (attempt < 3 || steps < 1000);
    if (g <= 1 || g >= pq)
        return 1;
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
