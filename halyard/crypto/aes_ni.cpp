#include "halyard/crypto/aes_ni.h"

#include <openssl/crypto.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#include <wmmintrin.h>
#define HALYARD_HAVE_AESNI 1
#endif

namespace Halyard::Encryption::Detail {

namespace {
std::atomic<bool> hardwareEnabled{true};
}

void UseHardwareAes(bool enabled) {
    hardwareEnabled = enabled;
}
bool HardwareAesEnabled() {
    return hardwareEnabled && AesNiAvailable();
}

#ifdef HALYARD_HAVE_AESNI

bool AesNiAvailable() {
    static const bool available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return available;
}

namespace {

#define HALYARD_AES_TARGET __attribute__((target("aes,sse2")))

HALYARD_AES_TARGET inline __m128i ExpandFirst(__m128i a, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    __m128i t = _mm_slli_si128(a, 4);
    a = _mm_xor_si128(a, t);
    t = _mm_slli_si128(t, 4);
    a = _mm_xor_si128(a, t);
    t = _mm_slli_si128(t, 4);
    a = _mm_xor_si128(a, t);
    return _mm_xor_si128(a, assist);
}

HALYARD_AES_TARGET inline __m128i ExpandSecond(__m128i a, __m128i b) {
    __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0x00), 0xaa);
    __m128i t = _mm_slli_si128(b, 4);
    b = _mm_xor_si128(b, t);
    t = _mm_slli_si128(t, 4);
    b = _mm_xor_si128(b, t);
    t = _mm_slli_si128(t, 4);
    b = _mm_xor_si128(b, t);
    return _mm_xor_si128(b, assist);
}

// The AES-256 key schedule (FIPS-197), 15 round keys.
HALYARD_AES_TARGET void ExpandKey(const uint8_t* key, __m128i* ks) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    ks[0] = a;
    ks[1] = b;
#define HALYARD_ROUND(i, rcon)                                                                               \
    a = ExpandFirst(a, _mm_aeskeygenassist_si128(b, rcon));                                                  \
    ks[i] = a;                                                                                               \
    b = ExpandSecond(a, b);                                                                                  \
    ks[i + 1] = b;
    HALYARD_ROUND(2, 0x01)
    HALYARD_ROUND(4, 0x02)
    HALYARD_ROUND(6, 0x04)
    HALYARD_ROUND(8, 0x08)
    HALYARD_ROUND(10, 0x10)
    HALYARD_ROUND(12, 0x20)
#undef HALYARD_ROUND
    ks[14] = ExpandFirst(a, _mm_aeskeygenassist_si128(b, 0x40));
}

HALYARD_AES_TARGET void EncryptIge(const uint8_t* in, uint8_t* out, size_t length, const __m128i* ks,
                                   const uint8_t* iv) {
    __m128i previousOut = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    __m128i previousIn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv + 16));
    for (size_t offset = 0; offset < length; offset += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + offset));
        __m128i x = _mm_xor_si128(_mm_xor_si128(block, previousOut), ks[0]);
        for (int r = 1; r < 14; ++r)
            x = _mm_aesenc_si128(x, ks[r]);
        x = _mm_xor_si128(_mm_aesenclast_si128(x, ks[14]), previousIn);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + offset), x);
        previousOut = x;
        previousIn = block;
    }
}

HALYARD_AES_TARGET void DecryptIge(const uint8_t* in, uint8_t* out, size_t length, const __m128i* ks,
                                   const uint8_t* iv) {
    __m128i dk[15];
    dk[0] = ks[14];
    for (int r = 1; r < 14; ++r)
        dk[r] = _mm_aesimc_si128(ks[14 - r]);
    dk[14] = ks[0];
    __m128i previousOut = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv + 16));
    __m128i previousIn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (size_t offset = 0; offset < length; offset += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + offset));
        __m128i x = _mm_xor_si128(_mm_xor_si128(block, previousOut), dk[0]);
        for (int r = 1; r < 14; ++r)
            x = _mm_aesdec_si128(x, dk[r]);
        x = _mm_xor_si128(_mm_aesdeclast_si128(x, dk[14]), previousIn);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + offset), x);
        previousOut = x;
        previousIn = block;
    }
    OPENSSL_cleanse(dk, sizeof dk);
}

} // namespace

void AesNiIge(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* key32, const uint8_t* iv32,
              bool encrypt) {
    __m128i ks[15];
    ExpandKey(key32, ks);
    if (encrypt)
        EncryptIge(in, out, length, ks, iv32);
    else
        DecryptIge(in, out, length, ks, iv32);
    OPENSSL_cleanse(ks, sizeof ks);
}

#else

bool AesNiAvailable() {
    return false;
}
void AesNiIge(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, bool) {}

#endif

} // namespace Halyard::Encryption::Detail
