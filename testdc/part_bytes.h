#pragma once
// Storage for uploaded file parts. A part is written once, right after it is allocated, so a
// large one is mapped with its pages populated in one call instead of taking a page fault for
// every 4 KiB the copy touches (which costs more than the copy itself on a virtual machine).

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace HalyardTestDC {

template <typename T> struct PopulatedAllocator {
    using value_type = T;
    static constexpr std::size_t MappedFrom = 256 * 1024;

    PopulatedAllocator() = default;
    template <typename U> PopulatedAllocator(const PopulatedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        std::size_t bytes = n * sizeof(T);
        if (bytes < MappedFrom)
            return static_cast<T*>(::operator new(bytes));
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
        // Older kernels refuse the advice; the pages then fault in as usual.
        ::madvise(p, bytes, MADV_POPULATE_WRITE);
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::size_t bytes = n * sizeof(T);
        if (bytes < MappedFrom)
            ::operator delete(p);
        else
            ::munmap(p, bytes);
    }
    template <typename U> bool operator==(const PopulatedAllocator<U>&) const noexcept {
        return true;
    }
};

using PartBytes = std::vector<uint8_t, PopulatedAllocator<uint8_t>>;

} // namespace HalyardTestDC
