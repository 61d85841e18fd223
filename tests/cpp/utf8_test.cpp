/*
 * Tests that lossy_utf8 turns each ill-formed part of the input into U+FFFD and keeps well-formed
 * text. is_utf8 is required to be true exactly when that repair changes nothing. is_ascii is
 * tested with a 0x80 byte at every position of a 17-byte string.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace vyr {
namespace {

struct TextCase {
    std::string_view input;
    std::string_view expected;
};

TEST(Utf8, RepairsIllFormedUtf8ByMaximalSubparts) {
    // A truncated sequence becomes one replacement. In the overlong, surrogate and above-range
    // cases, each byte becomes its own replacement.
    const TextCase cases[] = {
        {"long", "long"},
        {"Дашборд €", "Дашборд €"},
        {"\xff", "\uFFFD"},
        {"a\xe2\x82", "a\uFFFD"},
        {"\xe2\x82" "b", "\uFFFD" "b"},
        {"\xc0\xaf", "\uFFFD\uFFFD"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xf0\x9f\x98\x80", "\U0001F600"},
        {"\xf0\x9f\x98", "\uFFFD"},
        {"eight ascii bytes, then Д", "eight ascii bytes, then Д"},
        {"eight ascii bytes, then \xe2\x82", "eight ascii bytes, then \uFFFD"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
        EXPECT_EQ(is_utf8(c.input), c.input == c.expected) << c.input;
    }
}

// A byte at or above 0x80 anywhere, in the eight-byte words or in the tail.
TEST(Utf8, AsciiMeansEveryByteBelow0x80) {
    // Seventeen bytes are two eight-byte words and one tail byte.
    const std::string plain = "seventeen bytes!!";
    EXPECT_TRUE(is_ascii(plain));
    EXPECT_TRUE(is_ascii(""));
    for (std::size_t at = 0; at < plain.size(); ++at) {
        std::string text = plain;
        text[at] = '\x80';
        EXPECT_FALSE(is_ascii(text)) << at;
        // The prefix before the bad byte, including the empty prefix at position 0, must still
        // read as ASCII.
        EXPECT_TRUE(is_ascii(std::string_view(text).substr(0, at))) << at;
    }
}

}  // namespace
}  // namespace vyr
