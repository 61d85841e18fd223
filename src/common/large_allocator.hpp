// Large buffers on huge pages: touching fresh memory costs one page fault per page, and a
// huge page of 2 MiB stands for 512 ordinary ones. LargeAllocator allocates blocks of
// 4 MiB and more aligned to 2 MiB and advised as huge pages; smaller blocks use operator
// new. advise_huge_pages gives the same advice for a block from another allocator.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace vyr {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
inline constexpr std::size_t huge_page_threshold = std::size_t{4} << 20;

// Advises the whole huge pages inside a block of at least huge_page_threshold bytes and
// has its pages made present in one call, before the block is first written (one call in
// place of a fault per page). Advice only: failure changes nothing.
inline void advise_huge_pages(const void* block, std::size_t bytes) {
    if (bytes < huge_page_threshold) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page_bytes - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t page_begin = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t page_end = (begin + bytes) & ~(page - 1);
    if (page_end > page_begin) {
        ::madvise(reinterpret_cast<void*>(page_begin), page_end - page_begin, MADV_POPULATE_WRITE);
    }
}

// An empty vector with room for exactly n elements, its block advised as above.
template <class T>
[[nodiscard]] std::vector<T> reserved_vector(std::size_t n) {
    std::vector<T> out;
    out.reserve(n);
    advise_huge_pages(out.data(), n * sizeof(T));
    return out;
}

template <class T>
struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = n * sizeof(T);
        if (bytes < huge_page_threshold) {
            return static_cast<T*>(::operator new(bytes));
        }
        const std::size_t rounded = (bytes + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
        void* block = std::aligned_alloc(huge_page_bytes, rounded);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        ::madvise(block, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t n) noexcept {
        if (n * sizeof(T) < huge_page_threshold) {
            ::operator delete(block);
        } else {
            std::free(block);
        }
    }

    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace vyr
