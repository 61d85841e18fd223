#include "common/large_allocator.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace vyr {
namespace {

// A fresh mapping of `bytes` (whole huge pages) aligned to a huge page, advised as huge
// pages and made present in one call in place of a fault per page. Advice only: its
// failure changes nothing.
void* map_block(std::size_t bytes) {
    const std::size_t span = bytes + huge_page_bytes;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    if (aligned > begin) ::munmap(mapped, aligned - begin);
    const std::uintptr_t end = aligned + bytes;
    if (begin + span > end) ::munmap(reinterpret_cast<void*>(end), begin + span - end);
    void* block = reinterpret_cast<void*>(aligned);
    ::madvise(block, bytes, MADV_HUGEPAGE);
    ::madvise(block, bytes, MADV_POPULATE_WRITE);
    return block;
}

void unmap_block(void* block, std::size_t bytes) { ::munmap(block, bytes); }

}  // namespace

BlockStore::~BlockStore() {
    for (std::size_t i = 0; i < count_; ++i) unmap_block(held_[i].block, held_[i].bytes);
}

BlockStore& BlockStore::shared() {
    static BlockStore* const store = new BlockStore(block_store_bound);
    return *store;
}

std::size_t BlockStore::best_fit(std::size_t bytes) const {
    // A held block at most a quarter (and at least one huge page) larger than asked.
    const std::size_t slack = std::max(bytes / 4, huge_page_bytes);
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
        const std::size_t size = held_[i].bytes;
        if (size < bytes || size - bytes > slack) continue;
        if (best == count_ || size < held_[best].bytes) best = i;
    }
    return best;
}

void BlockStore::remove_at(std::size_t index) {
    held_bytes_ -= held_[index].bytes;
    for (std::size_t i = index + 1; i < count_; ++i) held_[i - 1] = held_[i];
    --count_;
}

void* BlockStore::allocate(std::size_t bytes) noexcept {
    if (bytes > static_cast<std::size_t>(-1) - 2 * huge_page_bytes) return nullptr;
    const std::size_t wanted = block_bytes(bytes == 0 ? 1 : bytes);
    Held found{nullptr, 0};
    {
        const std::lock_guard lock(mutex_);
        const std::size_t index = best_fit(wanted);
        if (index < count_) {
            found = held_[index];
            remove_at(index);
        }
    }
    if (found.block == nullptr) return map_block(wanted);
    if (found.bytes > wanted) {
        // The surplus huge pages go back to the system.
        unmap_block(static_cast<char*>(found.block) + wanted, found.bytes - wanted);
    }
    return found.block;
}

void BlockStore::deallocate(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    const std::size_t size = block_bytes(bytes == 0 ? 1 : bytes);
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
    for (std::size_t i = 0; i < released_count; ++i) unmap_block(released[i].block, released[i].bytes);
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
