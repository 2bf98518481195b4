#pragma once
// Number operations of the key exchange: 64-bit big-endian conversions, the 256-byte form of a
// large integer, factorisation of the server's pq and the Miller-Rabin test.

#include "halyard/crypto/big_integer.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace Halyard::Helpers {

// Number of Miller-Rabin rounds of IsProbablePrime; below 15 is logged as unsafe.
extern std::atomic<int> MillerRabinIterations;

// Big-endian, minimal length, at least one byte.
std::vector<uint8_t> ToBigEndian(uint64_t value);
// At most 8 bytes, else std::invalid_argument "expected bytes length <= 8 but got N".
uint64_t FromBigEndian(std::span<const uint8_t> bytes);
// Exactly 256 big-endian bytes; std::out_of_range for a value that needs more (or is negative).
std::vector<uint8_t> To256Bytes(const BigInteger& value);
// Pollard's rho with Brent's cycle detection: the smaller non-trivial factor, or 1 when none.
uint64_t PQFactorize(uint64_t pq);
// Miller-Rabin with strong random bases.
bool IsProbablePrime(const BigInteger& n);

} // namespace Halyard::Helpers
