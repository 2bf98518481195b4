#pragma once
// Safety checks on the server's Diffie-Hellman parameters, and the process-wide set of primes
// already proven safe (pre-seeded with the published prime, so the usual case runs no test).

#include "halyard/crypto/big_integer.h"

namespace Halyard::Encryption {

// Bit length 2048, the residue rule of the generator, then - unless p is already known - p and
// (p - 1) / 2 prime; a prime that passes joins the known set. Fails with HalyardException.
void CheckGoodPrime(const BigInteger& p, int g);

// value and dh_prime - value both at least 2^(2048-64). Fails with HalyardException.
void CheckGoodGaAndGb(const BigInteger& value, const BigInteger& dhPrime);

bool IsKnownSafePrime(const BigInteger& p);

// The published 2048-bit prime.
const BigInteger& PublishedDhPrime();

} // namespace Halyard::Encryption
