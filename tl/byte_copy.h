#pragma once
// Copying of large byte blocks (file parts, packets) in pieces below glibc's `rep movsb` threshold.
// On CPUs with fast short `rep movsb` (AMD Zen among them) one large copy whose source and
// destination are misaligned to each other by a few bytes runs up to 15 times slower than an
// aligned one, and the 4-byte layout of serialized data makes exactly that the common case
// (a part's bytes start 20 bytes into its request). Pieces of 2 KiB take the vector loop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace TL {

inline constexpr std::size_t CopyPieceSize = 2048;

// memcpy semantics: the ranges must not overlap.
inline void CopyBytes(uint8_t* destination, const uint8_t* source, std::size_t size) {
    while (size > CopyPieceSize) {
        std::memcpy(destination, source, CopyPieceSize);
        destination += CopyPieceSize;
        source += CopyPieceSize;
        size -= CopyPieceSize;
    }
    if (size)
        std::memcpy(destination, source, size);
}

// True when the destination lies a little above the source modulo the 4 KiB page, where `rep movsb`
// stalls on false store-to-load dependencies.
inline bool ShortPageDistance(const uint8_t* destination, const uint8_t* source) {
    auto distance =
        (reinterpret_cast<std::uintptr_t>(destination) - reinterpret_cast<std::uintptr_t>(source)) & 4095;
    return distance < 256;
}

// Makes room for `extra` more bytes, growing geometrically so that appends stay amortised O(1).
template <typename Allocator> void ReserveExtra(std::vector<uint8_t, Allocator>& buffer, std::size_t extra) {
    if (buffer.capacity() - buffer.size() < extra)
        buffer.reserve(std::max(buffer.size() + extra, 2 * buffer.capacity()));
}

// Appends without first zero-filling the new room (as resize would); `bytes` must not point
// into `buffer`.
template <typename Allocator>
void AppendBytes(std::vector<uint8_t, Allocator>& buffer, std::span<const uint8_t> bytes) {
    ReserveExtra(buffer, bytes.size());
    const uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    if (!ShortPageDistance(buffer.data() + buffer.size(), at)) {
        buffer.insert(buffer.end(), at, at + left);
        return;
    }
    while (left) {
        std::size_t piece = std::min(left, CopyPieceSize);
        buffer.insert(buffer.end(), at, at + piece);
        at += piece;
        left -= piece;
    }
}

} // namespace TL
