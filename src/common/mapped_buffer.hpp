// Growable bytes whose storage of 1 MiB or more is an anonymous mapping of its own: grown
// by the kernel (moved without a copy when it must move) and unmapped when freed, so that
// its memory goes back to the system at once, whichever thread frees it. Smaller storage
// uses operator new. Under AddressSanitizer all storage uses operator new, so that a use
// after free is still caught.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/address_sanitizer.hpp"

namespace vyr {

inline constexpr std::size_t mapped_storage_threshold = std::size_t{1} << 20;

inline constexpr bool storage_mapping_enabled = !address_sanitizer;

// Storage for at least `bytes` (a mapping in whole pages from the threshold on); returns
// its start and sets `bytes` to what it holds. Throws std::bad_alloc.
[[nodiscard]] void* allocate_storage(std::size_t& bytes);
// Frees storage with the `bytes` that allocate_storage set.
void free_storage(void* storage, std::size_t bytes) noexcept;

class MappedBuffer {
public:
    MappedBuffer() noexcept = default;
    explicit MappedBuffer(std::string_view text) { append(text); }
    MappedBuffer(MappedBuffer&& other) noexcept;
    MappedBuffer& operator=(MappedBuffer&& other) noexcept;
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    ~MappedBuffer() { free_storage(data_, capacity_); }

    [[nodiscard]] const char* data() const noexcept { return data_; }
    [[nodiscard]] char* data() noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT

    void append(std::string_view text);
    // The end of the text, with room for at least `wanted` bytes after it; the capacity
    // at least doubles when it grows.
    [[nodiscard]] char* room(std::size_t wanted);
    // Adds `bytes` written into the room to the text.
    void commit(std::size_t bytes) noexcept { size_ += bytes; }
    void clear() noexcept { size_ = 0; }
    // Drops unused capacity: a mapping is cut to the pages the text uses; smaller storage
    // is copied when more than an eighth of it is unused.
    void shrink_to_fit();

private:
    void reallocate(std::size_t bytes);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vyr
