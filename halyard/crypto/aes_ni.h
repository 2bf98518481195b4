#pragma once
// IGE on the processor's AES instructions: both IGE directions chain every block into the next
// cipher input, so per-block calls into EVP cost more than the cipher itself. Used when the
// processor has them; the EVP paths remain the reference and the fallback.

#include <cstddef>
#include <cstdint>

namespace Halyard::Encryption::Detail {

bool AesNiAvailable();

void AesNiIge(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* key32, const uint8_t* iv32,
              bool encrypt);

// Tests switch the hardware path off to exercise the EVP fallback.
void UseHardwareAes(bool enabled);
bool HardwareAesEnabled();

} // namespace Halyard::Encryption::Detail
