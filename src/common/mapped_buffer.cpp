/*
 * Implements the storage helpers and MappedBuffer growth. Below the threshold, storage comes from
 * operator new; from it on, storage is an anonymous private mapping rounded to whole pages.
 * MappedBuffer keeps its capacity equal to what allocate_storage reported, because free_storage
 * picks munmap or operator delete from that size alone. Growth resizes a mapping with mremap when
 * both the old and new sizes are mapped, and otherwise allocates new storage and copies the text.
 */
#include "common/mapped_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace vyr {
namespace {

constexpr std::size_t most_bytes = std::numeric_limits<std::size_t>::max();

[[nodiscard]] bool is_mapped(std::size_t bytes) noexcept {
    return storage_mapping_enabled && bytes >= mapped_storage_threshold;
}

[[nodiscard]] std::size_t page_bytes() noexcept {
    static const std::size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        // Falls back to 4096 when sysconf reports no page size.
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    return page;
}

[[nodiscard]] std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = page_bytes();
    // Throws rather than let the rounding wrap.
    if (bytes > most_bytes - (page - 1)) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* allocate_storage(std::size_t& bytes) {
    if (!is_mapped(bytes)) return ::operator new(bytes);
    // Rounding up keeps the size at or above the threshold, so free_storage later sees the same
    // size as mapped.
    bytes = whole_pages(bytes);
    void* storage = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (storage == MAP_FAILED) throw std::bad_alloc();
    return storage;
}

void free_storage(void* storage, std::size_t bytes) noexcept {
    if (storage == nullptr) return;
    if (is_mapped(bytes)) {
        ::munmap(storage, bytes);
    } else {
        ::operator delete(storage, bytes);
    }
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
    if (this != &other) {
        free_storage(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void MappedBuffer::append(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
}

char* MappedBuffer::room(std::size_t wanted) {
    if (capacity_ - size_ < wanted) {
        if (wanted > most_bytes - size_) throw std::length_error("MappedBuffer: too large");
        // Example: capacity 100, size 90, wanted 20 gives max(110, 200) = 200. From empty,
        // doubling gives 0, so exactly the wanted size is taken.
        const std::size_t doubled = capacity_ > most_bytes / 2 ? most_bytes : 2 * capacity_;
        reallocate(std::max(size_ + wanted, doubled));
    }
    return data_ + size_;
}

void MappedBuffer::shrink_to_fit() {
    if (!is_mapped(capacity_)) {
        // Example: capacity 1000 with size 800 leaves 200 unused, more than 100, so the text is
        // copied into 800 bytes.
        if (capacity_ - size_ > size_ / 8) reallocate(size_);
        return;
    }
    const std::size_t pages = whole_pages(size_);
    // Text whose pages fall below the threshold moves into operator new storage through the copy
    // path of reallocate.
    if (!is_mapped(pages)) return reallocate(size_);
    // Shrinking a mapping in place cannot need room; should it fail, the tail stays.
    if (pages < capacity_ && ::mremap(data_, capacity_, pages, 0) != MAP_FAILED) capacity_ = pages;
}

void MappedBuffer::reallocate(std::size_t bytes) {
    if (bytes == 0) {
        free_storage(std::exchange(data_, nullptr), std::exchange(capacity_, 0));
        return;
    }
    if (is_mapped(capacity_) && is_mapped(bytes)) {
        const std::size_t pages = whole_pages(bytes);
        // MREMAP_MAYMOVE lets the kernel move the pages to a new address without copying the text.
        void* moved = ::mremap(data_, capacity_, pages, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(moved);
        capacity_ = pages;
        return;
    }
    // allocate_storage may round held up, and capacity must record that rounded size for
    // free_storage.
    std::size_t held = bytes;
    char* storage = static_cast<char*>(allocate_storage(held));
    if (size_ > 0) std::memcpy(storage, data_, size_);
    free_storage(data_, capacity_);
    data_ = storage;
    capacity_ = held;
}

}  // namespace vyr
