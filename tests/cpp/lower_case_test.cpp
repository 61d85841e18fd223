/*
 * Checks unicode_lower against full Unicode lower-casing: results longer than the input, final
 * sigma chosen by context, non-Latin scripts, and an invalid byte replaced by U+FFFD.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "common/lower_case.hpp"

namespace vyr {
namespace {

struct TextCase {
    std::string_view input;
    std::string_view expected;
};

TEST(LowerCase, FullUnicodeLowerCase) {
    // Σ becomes final ς only when it ends a word after a letter, a "." between them included.
    // Standing alone, before a letter, or before "." and a letter, it becomes σ.
    const TextCase cases[] = {
        {"LONG", "long"},
        {"Short", "short"},
        {"", ""},
        {"ÄÖÜ ẞ", "äöü ß"},
        {"İ", "i\u0307"},
        {"ΟΔΟΣ", "οδος"},
        {"Σ", "σ"},
        {"ΣΑ", "σα"},
        {"ΑΣ Β", "ας β"},
        {"Α.Σ", "α.ς"},
        {"ΑΣ.Α", "ασ.α"},
        {"Ⅻ", "ⅻ"},
        {"ДЛИННАЯ", "длинная"},
        {"\xff" "A", "\uFFFD" "a"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(unicode_lower(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace vyr
