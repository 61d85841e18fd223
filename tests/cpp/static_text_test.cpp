#include <gtest/gtest.h>

#include <string_view>

#include "common/static_text.hpp"

namespace vyr {
namespace {

constexpr std::string_view joined = static_text<[](auto put) {
    for (const std::string_view piece : {"a", "", "b,c", "\xc3\xa9"}) {
        put(piece);
    }
}>;
constexpr std::string_view nothing = static_text<[](auto) {}>;

// The pieces in order, empty ones included, bytes kept; a NUL after the text.
TEST(StaticText, JoinsPiecesAndEndsInNul) {
    static_assert(joined == "ab,c\xc3\xa9");
    EXPECT_EQ(joined.size(), 6u);
    EXPECT_EQ(joined.data()[joined.size()], '\0');
    EXPECT_TRUE(nothing.empty());
    EXPECT_EQ(nothing.data()[0], '\0');
}

}  // namespace
}  // namespace vyr
