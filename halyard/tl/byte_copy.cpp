#include "halyard/tl/byte_copy.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace TL {

namespace {

// rep movsb stalls on false store-to-load dependencies when the destination lies a little above
// the source modulo the 4 KiB page; pieces of this size stay on glibc's vector loop instead.
constexpr std::size_t PlainPieceSize = 2048;

bool ShortPageDistance(const uint8_t* destination, const uint8_t* source) {
    auto distance =
        (reinterpret_cast<std::uintptr_t>(destination) - reinterpret_cast<std::uintptr_t>(source)) & 4095;
    return distance < 256;
}

} // namespace

void CopyPlain(uint8_t* destination, const uint8_t* source, std::size_t size) {
    if (size > PlainPieceSize && ShortPageDistance(destination, source)) {
        while (size > PlainPieceSize) {
            std::memcpy(destination, source, PlainPieceSize);
            destination += PlainPieceSize;
            source += PlainPieceSize;
            size -= PlainPieceSize;
        }
    }
    if (size)
        std::memcpy(destination, source, size);
}

#if defined(__x86_64__)

// The explicit init keeps the answers right even when asked from another file's static
// initialisation, before libgcc's own constructor has run.
bool CopyAvx512Supported() {
    static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
    return supported;
}

// One speed for every relative alignment: the stores are aligned, so none splits a line, and
// each iteration's loads are issued before its stores.
__attribute__((target("avx512f"))) void CopyAvx512(uint8_t* destination, const uint8_t* source,
                                                   std::size_t size) {
    if (size < 256) {
        if (size)
            std::memcpy(destination, source, size);
        return;
    }
    // The first line is stored unaligned; the loop then starts at the next line boundary.
    _mm512_storeu_si512(destination, _mm512_loadu_si512(source));
    std::size_t skip = 64 - (reinterpret_cast<std::uintptr_t>(destination) & 63);
    uint8_t* d = destination + skip;
    const uint8_t* s = source + skip;
    std::size_t left = size - skip;
    while (left >= 256) {
        __m512i a = _mm512_loadu_si512(s);
        __m512i b = _mm512_loadu_si512(s + 64);
        __m512i c = _mm512_loadu_si512(s + 128);
        __m512i e = _mm512_loadu_si512(s + 192);
        _mm512_store_si512(d, a);
        _mm512_store_si512(d + 64, b);
        _mm512_store_si512(d + 128, c);
        _mm512_store_si512(d + 192, e);
        d += 256;
        s += 256;
        left -= 256;
    }
    while (left >= 64) {
        _mm512_store_si512(d, _mm512_loadu_si512(s));
        d += 64;
        s += 64;
        left -= 64;
    }
    // The last 64 bytes end exactly at the end and may repeat bytes already stored, which is
    // harmless as the ranges do not overlap.
    if (left)
        _mm512_storeu_si512(destination + size - 64, _mm512_loadu_si512(source + size - 64));
}

bool CopyAvx2Supported() {
    static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return supported;
}

namespace {

__attribute__((target("avx2"))) inline __m256i Load32(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) inline void Store32(uint8_t* at, __m256i value) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), value);
}

__attribute__((target("avx2"))) inline void StoreAligned32(uint8_t* at, __m256i value) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), value);
}

} // namespace

// The same loop for CPUs without AVX-512; the destination is still aligned to the whole line,
// which is what keeps it at one speed (aligning to 32 bytes only does not).
__attribute__((target("avx2"))) void CopyAvx2(uint8_t* destination, const uint8_t* source, std::size_t size) {
    if (size < 128) {
        if (size)
            std::memcpy(destination, source, size);
        return;
    }
    Store32(destination, Load32(source));
    Store32(destination + 32, Load32(source + 32));
    std::size_t skip = 64 - (reinterpret_cast<std::uintptr_t>(destination) & 63);
    uint8_t* d = destination + skip;
    const uint8_t* s = source + skip;
    std::size_t left = size - skip;
    while (left >= 128) {
        __m256i a = Load32(s);
        __m256i b = Load32(s + 32);
        __m256i c = Load32(s + 64);
        __m256i e = Load32(s + 96);
        StoreAligned32(d, a);
        StoreAligned32(d + 32, b);
        StoreAligned32(d + 64, c);
        StoreAligned32(d + 96, e);
        d += 128;
        s += 128;
        left -= 128;
    }
    while (left >= 32) {
        StoreAligned32(d, Load32(s));
        d += 32;
        s += 32;
        left -= 32;
    }
    if (left)
        Store32(destination + size - 32, Load32(source + size - 32));
}

#else

bool CopyAvx512Supported() {
    return false;
}

bool CopyAvx2Supported() {
    return false;
}

void CopyAvx512(uint8_t* destination, const uint8_t* source, std::size_t size) {
    CopyPlain(destination, source, size);
}

void CopyAvx2(uint8_t* destination, const uint8_t* source, std::size_t size) {
    CopyPlain(destination, source, size);
}

#endif

void CopyLarge(uint8_t* destination, const uint8_t* source, std::size_t size) {
    using Copy = void (*)(uint8_t*, const uint8_t*, std::size_t);
    static const Copy copy = CopyAvx512Supported() ? CopyAvx512 : CopyAvx2Supported() ? CopyAvx2 : CopyPlain;
    copy(destination, source, size);
}

void AppendLargeBytes(std::vector<uint8_t>& buffer, std::span<const uint8_t> bytes) {
    ReserveExtra(buffer, bytes.size());
#if defined(__GLIBC__) && defined(__x86_64__) && !defined(_GLIBCXX_SANITIZE_VECTOR)
    // The bytes go into the spare capacity, and inserting them onto themselves then only sets the
    // size: glibc's memmove returns at once when source and destination coincide. resize would
    // first zero-fill the whole room, a pass that costs nearly half as much as the copy itself.
    uint8_t* end = buffer.data() + buffer.size();
    CopyLarge(end, bytes.data(), bytes.size());
    buffer.insert(buffer.end(), end, end + bytes.size());
#else
    std::size_t at = buffer.size();
    buffer.resize(at + bytes.size());
    CopyLarge(buffer.data() + at, bytes.data(), bytes.size());
#endif
}

} // namespace TL
