/*
 * Table tests for the dashboard text helpers: lossy UTF-8 repair, percent decoding, form-field
 * parsing, target splitting and full Unicode lowercasing. Each case pairs an input with the exact
 * expected output.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dashboard/lower_case.hpp"
#include "dashboard/url_text.hpp"

namespace vyr::dashboard {
namespace {

struct TextCase {
    std::string_view input;
    std::string_view expected;
};

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD. A truncated "\xe2\x82" is one
// replacement. An overlong "\xc0\xaf", a surrogate "\xed\xa0\x80" or an out-of-range "\xf4\x90..."
// gives one per byte, because no valid sequence continues past their first byte.
TEST(DashboardText, RepairsIllFormedUtf8ByMaximalSubparts) {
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
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
    }
}

// Short or non-hex escapes stay literal, '+' stays '+', and in "%%41" only the second '%' starts
// an escape.
TEST(DashboardText, PercentDecoding) {
    const TextCase cases[] = {
        {"%41", "A"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%%41", "%A"}, {"%2f%2F", "//"}, {"a%20b", "a b"},
        {"100%", "100%"}, {"%e2%82%ac", "€"}, {"+", "+"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(percent_decode(c.input), c.expected) << c.input;
    }
}

TEST(DashboardText, FormFieldsInOrder) {
    // Pieces are split on '&' and then at the first '=', and only afterwards decoded, so
    // "k%3D=v%26" keeps its '=' and '&' in the key and value. Empty pieces are skipped, a missing
    // '=' gives an empty value, '+' becomes a space here, and an invalid decoded byte becomes
    // U+FFFD.
    const std::vector<FormField> fields = form_fields("a=1&b=2+3&&c&k%3D=v%26&=x&side=%ff");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"a", "1"}, {"b", "2 3"}, {"c", ""}, {"k=", "v&"}, {"", "x"}, {"side", "\uFFFD"}};
    ASSERT_EQ(fields.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fields[i].key, expected[i].first);
        EXPECT_EQ(fields[i].value, expected[i].second);
    }
    EXPECT_TRUE(form_fields("").empty());
}

// Splits at the first '?' only; later '?' stay in the query.
TEST(DashboardText, SplitsTargets) {
    EXPECT_EQ(split_target("/api/trades?side=long").path, "/api/trades");
    EXPECT_EQ(split_target("/api/trades?side=long").query, "side=long");
    EXPECT_EQ(split_target("/api/trades").query, "");
    EXPECT_EQ(split_target("/a?b?c").query, "b?c");
}

// Full mapping, not per-byte: İ grows to two code points, and capital sigma becomes final ς only
// after a letter at the end of a word, so a lone Σ or one before a letter stays σ. Ill-formed
// bytes are repaired first.
TEST(DashboardText, FullUnicodeLowerCase) {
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
}  // namespace vyr::dashboard
