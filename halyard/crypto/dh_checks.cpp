#include "halyard/crypto/dh_checks.h"

#include "halyard/crypto/arithmetic.h"
#include "halyard/crypto/published_constants.h"
#include "halyard/util/errors.h"
#include "halyard/util/log.h"

#include <mutex>
#include <vector>

namespace Halyard::Encryption {

namespace {

std::mutex knownMutex;

std::vector<BigInteger>& KnownPrimes() {
    static std::vector<BigInteger> primes{PublishedDhPrime()};
    return primes;
}

bool ResidueRuleHolds(const BigInteger& p, int g) {
    switch (g) {
    case 2:
        return p.Mod(8) == 7;
    case 3:
        return p.Mod(3) == 2;
    case 4:
        return true;
    case 5: {
        auto r = p.Mod(5);
        return r == 1 || r == 4;
    }
    case 6: {
        auto r = p.Mod(24);
        return r == 19 || r == 23;
    }
    case 7: {
        auto r = p.Mod(7);
        return r == 3 || r == 5 || r == 6;
    }
    default:
        return false;
    }
}

} // namespace

const BigInteger& PublishedDhPrime() {
    static const BigInteger prime = BigInteger::FromHex(PublishedDhPrimeHex);
    return prime;
}

bool IsKnownSafePrime(const BigInteger& p) {
    std::lock_guard lock(knownMutex);
    for (const auto& known : KnownPrimes())
        if (known == p)
            return true;
    return false;
}

void CheckGoodPrime(const BigInteger& p, int g) {
    LogText(2, "Verifying encryption key safety... (this should happen only once per DC)");
    if (p.BitLength() != 2048)
        throw HalyardException("p is not 2048-bit number");
    if (!ResidueRuleHolds(p, g))
        throw HalyardException("Bad prime mod 4g");
    if (IsKnownSafePrime(p))
        return;
    if (!Helpers::IsProbablePrime(p))
        throw HalyardException("p is not a prime number");
    if (!Helpers::IsProbablePrime((p - BigInteger(1)) >> 1))
        throw HalyardException("(p - 1) / 2 is not a prime number");
    std::lock_guard lock(knownMutex);
    KnownPrimes().push_back(p);
}

void CheckGoodGaAndGb(const BigInteger& value, const BigInteger& dhPrime) {
    static const BigInteger bound = BigInteger(1) << (2048 - 64);
    if (value < bound || dhPrime - value < bound)
        throw HalyardException("g^a or g^b is not between 2^{2048-64} and dh_prime - 2^{2048-64}");
}

} // namespace Halyard::Encryption
