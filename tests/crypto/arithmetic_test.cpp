#include "halyard/crypto/arithmetic.h"
#include "halyard/crypto/published_constants.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include "tests/crypto/test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace Halyard;
using namespace Halyard::Helpers;
using HalyardTest::Hex;

TEST(BigEndian, ToAndFrom) {
    struct Case {
        uint64_t value;
        const char* bytes;
    } cases[] = {{0, "00"},
                 {1, "01"},
                 {255, "ff"},
                 {256, "0100"},
                 {0x010203, "010203"},
                 {std::numeric_limits<uint64_t>::max(), "ffffffffffffffff"},
                 {1ULL << 56, "0100000000000000"}};
    for (auto c : cases) {
        EXPECT_EQ(ToBigEndian(c.value), Hex(c.bytes)) << c.bytes;
        EXPECT_EQ(FromBigEndian(Hex(c.bytes)), c.value) << c.bytes;
    }
    EXPECT_EQ(FromBigEndian({}), 0u);
    EXPECT_EQ(FromBigEndian(Hex("0000000000000005")), 5u);
    try {
        FromBigEndian(std::vector<uint8_t>(9, 1));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "expected bytes length <= 8 but got 9");
    }
}

TEST(To256Bytes, PadsOnTheLeftAndRejectsOversize) {
    auto one = To256Bytes(BigInteger(1));
    ASSERT_EQ(one.size(), 256u);
    EXPECT_EQ(one[255], 1);
    EXPECT_EQ(std::count(one.begin(), one.end(), 0), 255);
    auto prime = BigInteger::FromHex(Encryption::PublishedDhPrimeHex);
    EXPECT_EQ(To256Bytes(prime), prime.ToBigEndian());
    EXPECT_EQ(To256Bytes(BigInteger()), std::vector<uint8_t>(256, 0));
    EXPECT_THROW(To256Bytes(BigInteger(1) << 2048), std::out_of_range);
}

TEST(PQFactorize, Table) {
    struct Case {
        uint64_t pq, expected;
    } cases[] = {{10403, 101},
                 {15, 3},
                 {25, 5},
                 {7919, 1},
                 {1, 1},
                 {0, 1},
                 {4, 2},
                 {2, 1},
                 {3, 1},
                 {6, 2},
                 {12, 2},
                 {0x17ED48941A08F981ULL, 0x494C553B}, // the published example: 1229739323 x 1402015859
                 {2147483647ULL * 4294967291ULL, 2147483647ULL},
                 {2147483647ULL * 2147483647ULL, 2147483647ULL},
                 // Above 2^63, where a reduction that adds before shifting would overflow.
                 {4294967279ULL * 4294967291ULL, 4294967279ULL},
                 {2305843009213693951ULL, 1}}; // 2^61 - 1, prime: every attempt runs to its limit
    for (auto c : cases)
        EXPECT_EQ(PQFactorize(c.pq), c.expected) << c.pq;
}

// Products of random primes of the sizes a server draws (and a few other splits), each factor
// checked against the primality test rather than a stored answer.
TEST(PQFactorize, RandomSemiprimes) {
    auto randomPrime = [](int bits) {
        for (;;) {
            uint64_t candidate =
                (static_cast<uint64_t>(RandomLong()) >> (64 - bits)) | (1ULL << (bits - 1)) | 1;
            if (IsProbablePrime(BigInteger(candidate)))
                return candidate;
        }
    };
    struct Split {
        int pBits, qBits;
    } splits[] = {{31, 32}, {31, 32}, {31, 32}, {31, 32}, {20, 40}, {16, 47}, {32, 32}, {8, 24}};
    for (auto split : splits) {
        uint64_t p = randomPrime(split.pBits), q = randomPrime(split.qBits);
        uint64_t pq = p * q;
        EXPECT_EQ(PQFactorize(pq), std::min(p, q)) << p << " x " << q;
    }
}

TEST(IsProbablePrime, KnownPrimesAndComposites) {
    auto p = BigInteger::FromHex(Encryption::PublishedDhPrimeHex);
    EXPECT_EQ(p.BitLength(), 2048);
    EXPECT_TRUE(IsProbablePrime(p));
    EXPECT_TRUE(IsProbablePrime((p - BigInteger(1)) >> 1));
    for (uint64_t n : {0ULL, 1ULL, 4ULL, 100ULL, 561ULL, 2047ULL, 1000000ULL})
        EXPECT_FALSE(IsProbablePrime(BigInteger(n))) << n;
    for (uint64_t n : {5ULL, 7919ULL, 2147483647ULL})
        EXPECT_TRUE(IsProbablePrime(BigInteger(n))) << n;
    // A 2047-bit odd composite (4^1023 + 1 is divisible by 5) and a product of two Mersenne primes.
    auto composite = (BigInteger(1) << 2046) + BigInteger(1);
    EXPECT_EQ(composite.BitLength(), 2047);
    EXPECT_FALSE(IsProbablePrime(composite));
    auto m1279 = (BigInteger(1) << 1279) - BigInteger(1);
    auto m521 = (BigInteger(1) << 521) - BigInteger(1);
    EXPECT_TRUE(IsProbablePrime(m1279));
    BigInteger product;
    BN_mul(product.Get(), m1279.Get(), m521.Get(), ThreadBnContext());
    EXPECT_FALSE(IsProbablePrime(product));
}

TEST(IsProbablePrime, LowRoundCountIsLoggedOncePerCall) {
    std::vector<std::pair<int, std::string>> lines;
    auto previous = Log();
    SetLog([&](int level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
    MillerRabinIterations = 10;
    bool prime = IsProbablePrime(BigInteger(2147483647ULL));
    bool none = false;
    MillerRabinIterations = 0;
    none = IsProbablePrime(BigInteger(1000001ULL)); // composite, but no round runs
    MillerRabinIterations = 64;
    SetLog(previous);
    EXPECT_TRUE(prime);
    EXPECT_TRUE(none);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::pair<int, std::string>{
                            3, "MillerRabinIterations (10) is below the minimal level of safety (15)"}));
    EXPECT_EQ(lines[1].second, "MillerRabinIterations (0) is below the minimal level of safety (15)");
}
