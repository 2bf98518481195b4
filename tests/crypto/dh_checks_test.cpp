#include "halyard/crypto/arithmetic.h"
#include "halyard/crypto/dh_checks.h"
#include "halyard/util/errors.h"
#include "halyard/util/log.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

using namespace Halyard;
using namespace Halyard::Encryption;

namespace {

std::string CheckError(const BigInteger& p, int g) {
    try {
        CheckGoodPrime(p, g);
    } catch (const HalyardException& e) {
        return e.what();
    }
    return "";
}

// Counts the Miller-Rabin warnings, i.e. the primality tests run, with few rounds.
struct PrimalityCounter {
    int tests = 0;
    Helpers::LogSink previous = Helpers::Log();
    PrimalityCounter() {
        Helpers::MillerRabinIterations = 10;
        Helpers::SetLog([this](int, std::string_view text) {
            if (text.starts_with("MillerRabinIterations"))
                ++tests;
        });
    }
    ~PrimalityCounter() {
        Helpers::SetLog(previous);
        Helpers::MillerRabinIterations = 64;
    }
};

// A 2048-bit multiple of 11 (so surely composite) whose residues pass or fail g's rule.
BigInteger CompositeFor(int g, bool passes) {
    BigInteger base = BigInteger(1) << 2047;
    for (uint64_t k = 0;; ++k) {
        BigInteger p = base + BigInteger(k);
        if (p.Mod(11) != 0 || !p.IsOdd())
            continue;
        uint64_t r8 = p.Mod(8), r3 = p.Mod(3), r5 = p.Mod(5), r24 = p.Mod(24), r7 = p.Mod(7);
        bool rule = g == 2   ? r8 == 7
                    : g == 3 ? r3 == 2
                    : g == 4 ? true
                    : g == 5 ? (r5 == 1 || r5 == 4)
                    : g == 6 ? (r24 == 19 || r24 == 23)
                    : g == 7 ? (r7 == 3 || r7 == 5 || r7 == 6)
                             : false;
        if (rule == passes)
            return p;
    }
}

// The ffdhe2048 group's prime (a safe prime, 7 mod 8), which no other test registers.
BigInteger Ffdhe2048Prime() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    char group[] = "ffdhe2048";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", group, 0), OSSL_PARAM_construct_end()};
    EVP_PKEY* pkey = nullptr;
    BIGNUM* p = nullptr;
    if (ctx && EVP_PKEY_paramgen_init(ctx) == 1 && EVP_PKEY_CTX_set_params(ctx, params) == 1 &&
        EVP_PKEY_paramgen(ctx, &pkey) == 1)
        EVP_PKEY_get_bn_param(pkey, "p", &p);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    BigInteger result;
    if (p)
        BN_copy(result.Get(), p);
    BN_free(p);
    return result;
}

} // namespace

TEST(CheckGoodPrime, GeneratorResidueRules) {
    for (int g = 2; g <= 7; ++g) {
        EXPECT_EQ(CheckError(CompositeFor(g, true), g), "p is not a prime number") << g;
        if (g != 4) {
            EXPECT_EQ(CheckError(CompositeFor(g, false), g), "Bad prime mod 4g") << g;
        }
    }
    for (int g : {0, 1, 8, 9, -3})
        EXPECT_EQ(CheckError(PublishedDhPrime(), g), "Bad prime mod 4g") << g;
    // The published prime is 3 mod 8, so generator 2 does not fit it.
    EXPECT_EQ(CheckError(PublishedDhPrime(), 2), "Bad prime mod 4g");
}

TEST(CheckGoodPrime, BitLength) {
    EXPECT_EQ(CheckError(PublishedDhPrime() >> 1, 3), "p is not 2048-bit number");
    EXPECT_EQ(CheckError(PublishedDhPrime() << 1, 3), "p is not 2048-bit number");
}

TEST(CheckGoodPrime, PublishedPrimeNeedsNoPrimalityTest) {
    PrimalityCounter counter;
    EXPECT_TRUE(IsKnownSafePrime(PublishedDhPrime()));
    EXPECT_EQ(CheckError(PublishedDhPrime(), 3), "");
    EXPECT_EQ(counter.tests, 0);
}

TEST(CheckGoodPrime, UnseenSafePrimeIsTestedOnceThenKnown) {
    BigInteger rfc = Ffdhe2048Prime();
    ASSERT_EQ(rfc.BitLength(), 2048);
    ASSERT_FALSE(IsKnownSafePrime(rfc));
    PrimalityCounter counter;
    EXPECT_EQ(CheckError(rfc, 2), ""); // 7 mod 8
    EXPECT_EQ(counter.tests, 2);
    EXPECT_TRUE(IsKnownSafePrime(rfc));
    EXPECT_EQ(CheckError(rfc, 2), "");
    EXPECT_EQ(counter.tests, 2);
}

TEST(CheckGoodPrime, PrimeWhoseHalfIsComposite) {
    BigInteger p;
    ASSERT_EQ(BN_generate_prime_ex(p.Get(), 2048, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(CheckError(p, 4), "(p - 1) / 2 is not a prime number");
    EXPECT_FALSE(IsKnownSafePrime(p));
}

TEST(CheckGoodGaAndGb, Bounds) {
    const auto& p = PublishedDhPrime();
    BigInteger bound = BigInteger(1) << 1984;
    const std::string message = "g^a or g^b is not between 2^{2048-64} and dh_prime - 2^{2048-64}";
    struct Case {
        BigInteger value;
        bool ok;
    } cases[] = {{bound, true},          {bound - BigInteger(1), false},
                 {p - bound, true},      {p - bound + BigInteger(1), false},
                 {BigInteger(3), false}, {p >> 1, true}};
    for (const auto& c : cases) {
        std::string error;
        try {
            CheckGoodGaAndGb(c.value, p);
        } catch (const HalyardException& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.ok ? "" : message);
    }
}
