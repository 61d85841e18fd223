// Large buffers: blocks of 1 MiB and more come from a bounded store of blocks that earlier
// buffers gave back, so a run does not pay for faulting in fresh pages whenever the
// previous result has been freed. Store blocks are whole huge pages (2 MiB, aligned and
// advised as such) from the C allocator, made present in one call when first allocated.
// Smaller blocks use operator new. Under AddressSanitizer every block uses operator new, so that a use after
// free is still caught.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "common/address_sanitizer.hpp"

namespace vyr {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
inline constexpr std::size_t large_block_threshold = std::size_t{1} << 20;
// What the shared store may hold of freed blocks: about two large results.
inline constexpr std::size_t block_store_bound = std::size_t{128} << 20;

inline constexpr bool block_store_enabled = !address_sanitizer;

// Freed blocks kept for reuse, at most `bound` bytes in at most `max_blocks` blocks. A
// block is handed out again for a request of the same size in whole huge pages. A freed
// block that does not fit the bound makes room by freeing the oldest held blocks; one
// larger than the bound is freed itself. Thread-safe.
class BlockStore {
public:
    static constexpr std::size_t max_blocks = 32;

    explicit BlockStore(std::size_t bound) : bound_(bound) {}
    ~BlockStore();
    BlockStore(const BlockStore&) = delete;
    BlockStore& operator=(const BlockStore&) = delete;

    // The process-wide store behind LargeAllocator; never destroyed, since buffers may be
    // freed during the interpreter's shutdown.
    static BlockStore& shared();

    // A block of at least `bytes` (rounded up to whole huge pages), or nullptr when the
    // system has no memory. Its contents are unspecified.
    [[nodiscard]] void* allocate(std::size_t bytes) noexcept;
    // Takes back a block from allocate with the same `bytes`.
    void deallocate(void* block, std::size_t bytes) noexcept;

    [[nodiscard]] std::size_t held_bytes() const;
    [[nodiscard]] std::size_t held_blocks() const;
    [[nodiscard]] std::size_t bound() const { return bound_; }

    [[nodiscard]] static std::size_t block_bytes(std::size_t bytes) {
        return (bytes + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    }

private:
    struct Held {
        void* block;
        std::size_t bytes;
    };

    // The index of the newest held block of exactly `bytes`, or count_ when there is none.
    std::size_t find(std::size_t bytes) const;
    void remove_at(std::size_t index);

    std::size_t bound_;
    mutable std::mutex mutex_;
    std::array<Held, max_blocks> held_{};  // oldest first
    std::size_t count_ = 0;
    std::size_t held_bytes_ = 0;
};

template <class T>
struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t n) {
        if (n > (static_cast<std::size_t>(-1) - huge_page_bytes) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = n * sizeof(T);
        if (!block_store_enabled || bytes < large_block_threshold) {
            return static_cast<T*>(::operator new(bytes));
        }
        void* block = BlockStore::shared().allocate(bytes);
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (!block_store_enabled || bytes < large_block_threshold) {
            ::operator delete(block);
        } else {
            BlockStore::shared().deallocate(block, bytes);
        }
    }

    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

// A vector whose large blocks come from the store.
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// An empty vector with room for exactly n elements.
template <class T>
[[nodiscard]] LargeVector<T> reserved_vector(std::size_t n) {
    LargeVector<T> out;
    out.reserve(n);
    return out;
}

}  // namespace vyr
