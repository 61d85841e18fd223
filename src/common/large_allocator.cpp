/*
 * Implements the block store. allocate takes a held block of the same rounded size under the lock,
 * or else gets a fresh one. deallocate puts a block back, evicting the oldest held blocks to stay
 * within the count and byte bounds. Fresh allocation and freeing happen outside the lock, so the
 * mutex covers only the held list.
 */
#include "common/large_allocator.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace vyr {
namespace {

// A fresh block of `bytes` (whole huge pages) aligned to a huge page, advised as huge
// pages and made present in one call in place of a fault per page. Advice only: its
// failure changes nothing.
void* new_block(std::size_t bytes) {
    // aligned_alloc takes a size that is a multiple of the alignment; callers pass sizes from
    // block_bytes, which are whole huge pages.
    void* block = std::aligned_alloc(huge_page_bytes, bytes);
    if (block == nullptr) return nullptr;
    ::madvise(block, bytes, MADV_HUGEPAGE);
    ::madvise(block, bytes, MADV_POPULATE_WRITE);
    return block;
}

void free_block(void* block) { std::free(block); }

}  // namespace

BlockStore::~BlockStore() {
    for (std::size_t i = 0; i < count_; ++i) free_block(held_[i].block);
}

BlockStore& BlockStore::shared() {
    static BlockStore* const store = new BlockStore(block_store_bound);
    return *store;
}

std::size_t BlockStore::find(std::size_t bytes) const {
    for (std::size_t i = count_; i > 0; --i) {
        if (held_[i - 1].bytes == bytes) return i - 1;
    }
    return count_;
}

void BlockStore::remove_at(std::size_t index) {
    held_bytes_ -= held_[index].bytes;
    for (std::size_t i = index + 1; i < count_; ++i) held_[i - 1] = held_[i];
    --count_;
}

void* BlockStore::allocate(std::size_t bytes) noexcept {
    // Keeps the rounding in block_bytes from wrapping past the largest size_t.
    if (bytes > static_cast<std::size_t>(-1) - 2 * huge_page_bytes) return nullptr;
    // A zero request still takes one huge page.
    const std::size_t wanted = block_bytes(bytes == 0 ? 1 : bytes);
    Held found{nullptr, 0};
    {
        const std::lock_guard lock(mutex_);
        const std::size_t index = find(wanted);
        if (index < count_) {
            found = held_[index];
            remove_at(index);
        }
    }
    if (found.block == nullptr) return new_block(wanted);
    return found.block;
}

void BlockStore::deallocate(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    const std::size_t size = block_bytes(bytes == 0 ? 1 : bytes);
    // Room for every held block plus the freed one, so the releases are collected without
    // allocating while the lock is held.
    Held released[max_blocks + 1];
    std::size_t released_count = 0;
    {
        const std::lock_guard lock(mutex_);
        if (size > bound_) {
            released[released_count++] = Held{block, size};
        } else {
            // Room for the newest block: the oldest ones go.
            while (count_ > 0 && (count_ == max_blocks || held_bytes_ + size > bound_)) {
                released[released_count++] = held_[0];
                remove_at(0);
            }
            held_[count_++] = Held{block, size};
            held_bytes_ += size;
        }
    }
    // Freeing outside the lock keeps other threads from waiting on the C allocator.
    for (std::size_t i = 0; i < released_count; ++i) free_block(released[i].block);
}

std::size_t BlockStore::held_bytes() const {
    const std::lock_guard lock(mutex_);
    return held_bytes_;
}

std::size_t BlockStore::held_blocks() const {
    const std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace vyr
