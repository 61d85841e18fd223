#include "common/mapped_buffer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace vyr {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// Bytes that differ from one offset to the next, so a lost or moved piece shows.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    return text;
}

struct GrowthCase {
    const char* name;
    std::size_t total;
    std::size_t piece;
    bool through_room;  // written into room() and committed, else appended
};

// Storage grows under operator new, into a mapping and within a mapping, and shrinks back
// from a mapping to operator new, keeping every byte.
TEST(MappedBuffer, KeepsItsBytesAsItGrowsAndShrinks) {
    const GrowthCase cases[] = {
        {"empty", 0, 1, false},
        {"small", 1000, 7, false},
        {"just under the threshold", mapped_storage_threshold - 1, 4093, true},
        {"across the threshold", mapped_storage_threshold + 1, 65537, false},
        {"mapped and grown", 9 * mib + 5, 65536, true},
        {"one piece", 3 * mib, 3 * mib, false},
    };
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    bool pages_unchecked = false;
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = pattern(c.total);
        MappedBuffer buffer;
        for (std::size_t at = 0; at < c.total; at += c.piece) {
            const std::size_t piece = std::min(c.piece, c.total - at);
            if (c.through_room) {
                char* room = buffer.room(piece);
                ASSERT_GE(buffer.capacity() - buffer.size(), piece);
                std::copy_n(expected.data() + at, piece, room);
                buffer.commit(piece);
            } else {
                buffer.append(std::string_view(expected).substr(at, piece));
            }
        }
        ASSERT_EQ(buffer.view(), expected);
        MappedBuffer moved(std::move(buffer));
        moved.shrink_to_fit();
        EXPECT_EQ(moved.view(), expected);
        if (c.total < mapped_storage_threshold) {
            EXPECT_LE(moved.capacity(), c.total + c.total / 8);
        } else if (storage_mapping_enabled) {
            EXPECT_EQ(moved.capacity(), (c.total + page - 1) / page * page);
        } else {
            pages_unchecked = true;
        }
        buffer = std::move(moved);
        EXPECT_EQ(buffer.view(), expected);
    }
    if (pages_unchecked) {
        GTEST_SKIP() << "no mapping cut to whole pages: storage uses operator new under AddressSanitizer";
    }
}

}  // namespace
}  // namespace vyr
