#pragma once
// Published protocol constants, kept as the built-in values of their settings.

#include <string_view>

namespace Halyard::Encryption {

// The 2048-bit Diffie-Hellman prime the servers send with generator 3, in hexadecimal.
extern const std::string_view PublishedDhPrimeHex;

// The two published server RSA keys as PKCS#1 PEM text, production first, then test.
extern const std::string_view BuiltInServerKeysPem;

} // namespace Halyard::Encryption
