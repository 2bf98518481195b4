#pragma once
// Storage for uploaded file parts and the frames they arrive in. A part normally stays where it
// arrived: it borrows the frame that the connection handed over. Otherwise it is copied once into a
// buffer of its own. Either buffer is written right after it is allocated, so a large one is mapped
// with its pages populated in one call instead of taking a page fault for every 4 KiB the copy or
// the socket touches (which costs more than the copy itself on a virtual machine).

#include "halyard/tl/byte_copy.h"
#include "halyard/tl/bytes.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace HalyardTestDC {

// A mapping of `bytes` with its pages populated.
void* MapPopulated(std::size_t bytes);

// Mappings of the size of a frame that carries a 512 KiB file part, populated ahead of need by a
// thread of their own: the frames of an upload come one after another, each in fresh memory (the
// store keeps them), and populating one costs a worker as much as a third of opening it.
class MappedReserve {
public:
    // Room for the part, the envelope and the largest padding, in whole pages.
    static constexpr std::size_t Size = 512 * 1024 + 4096;
    // Frames this much smaller still take a reserved mapping; smaller ones are mapped to size.
    static constexpr std::size_t Slack = 64 * 1024;

    static bool Serves(std::size_t bytes) { return bytes <= Size && bytes > Size - Slack; }
    // A populated mapping of Size bytes, from the reserve when it has one (then refilled).
    static void* Take();
};

template <typename T> struct PopulatedAllocator {
    using value_type = T;
    static constexpr std::size_t MappedFrom = 256 * 1024;

    PopulatedAllocator() = default;
    template <typename U> PopulatedAllocator(const PopulatedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        std::size_t bytes = n * sizeof(T);
        if (bytes < MappedFrom)
            return static_cast<T*>(::operator new(bytes));
        if (MappedReserve::Serves(bytes))
            return static_cast<T*>(MappedReserve::Take());
        return static_cast<T*>(MapPopulated(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::size_t bytes = n * sizeof(T);
        if (bytes < MappedFrom)
            ::operator delete(p);
        else
            ::munmap(p, MappedReserve::Serves(bytes) ? MappedReserve::Size : bytes);
    }
    // Growing leaves the new bytes uninitialised (mapped ones are zero anyway): they are about to
    // be overwritten, by a copy or by the socket.
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U> bool operator==(const PopulatedAllocator<U>&) const noexcept { return true; }
};

using PartBytes = std::vector<uint8_t, PopulatedAllocator<uint8_t>>;

// A part to keep: borrowed from `owner` (which keeps `bytes` alive and unchanged) when there is
// one, else a copy sized exactly, so that it is allocated once and copied once.
inline TL::Bytes StorePart(const std::shared_ptr<const void>& owner, std::span<const uint8_t> bytes) {
    if (owner)
        return TL::Bytes::Borrow(owner, bytes);
    auto copy = std::make_shared<PartBytes>();
    copy->reserve(bytes.size());
    TL::AppendBytes(*copy, bytes);
    return TL::Bytes::Borrow(copy, std::span<const uint8_t>(*copy));
}

} // namespace HalyardTestDC
