/*
 * Checks the text that number_text writes for doubles and integers. A table fixes the exact string
 * for each exponent style and for plain text, and non-finite values get fixed spellings. Random
 * finite bit patterns must also read back bit for bit through std::from_chars. json_float wraps
 * the append-style API so that each case compares a fresh string.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "common/number_text.hpp"

namespace {

using vyr::json::ExponentStyle;

// Starting from an empty string means the result holds only what append_json_float added.
std::string json_float(double v, ExponentStyle style) {
    std::string s;
    vyr::json::append_json_float(s, v, style);
    return s;
}

// Each field is the expected output of one writer: the Plus style, the Plain style, and
// plain_number_text, which in this table never uses an exponent.
struct FloatCase {
    double value;
    std::string plus;   // backtest records: "1e+16"
    std::string plain;  // other documents: "1e16"
    std::string text;   // CSV cells and metadata
};

// head, then n zeros, then tail
std::string with_zeros(std::string head, std::size_t n, std::string_view tail = {}) {
    // For example, with_zeros("0.", 323, "5") builds the 325-character fixed text of the smallest
    // subnormal.
    head.append(n, '0');
    head.append(tail);
    return head;
}

TEST(NumberText, FloatTexts) {
    constexpr double max = std::numeric_limits<double>::max();
    constexpr double min_subnormal = std::numeric_limits<double>::denorm_min();
    // Both JSON styles keep ".0" on integral values, and plain text drops it. In this table
    // exponent form starts at 1e-6 and at 1e16, so 0.00001 and 1e15 stay fixed. 9007199254740993
    // is 2^53 + 1, which a double cannot hold, so it rounds to 2^53 first.
    const FloatCase cases[] = {
        {0.0, "0.0", "0.0", "0"},
        {-0.0, "-0.0", "-0.0", "-0"},
        {1.0, "1.0", "1.0", "1"},
        {-3.0, "-3.0", "-3.0", "-3"},
        {123.0, "123.0", "123.0", "123"},
        {1500.0, "1500.0", "1500.0", "1500"},
        {100000.0, "100000.0", "100000.0", "100000"},
        {1e15, "1000000000000000.0", "1000000000000000.0", with_zeros("1", 15)},
        {123456.789, "123456.789", "123456.789", "123456.789"},
        {-12.25, "-12.25", "-12.25", "-12.25"},
        {0.5, "0.5", "0.5", "0.5"},
        {0.75, "0.75", "0.75", "0.75"},
        {3600000.0, "3600000.0", "3600000.0", "3600000"},
        {0.25, "0.25", "0.25", "0.25"},
        {0.1, "0.1", "0.1", "0.1"},
        {0.001, "0.001", "0.001", "0.001"},
        {0.001234, "0.001234", "0.001234", "0.001234"},
        {0.00001, "0.00001", "0.00001", "0.00001"},
        {0.000001, "1e-6", "1e-6", "0.000001"},
        {1e-7, "1e-7", "1e-7", "0.0000001"},
        {2.5e-7, "2.5e-7", "2.5e-7", "0.00000025"},
        {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
        {1e16, "1e+16", "1e16", with_zeros("1", 16)},
        {1.5e16, "1.5e+16", "1.5e16", with_zeros("15", 15)},
        {-1e16, "-1e+16", "-1e16", with_zeros("-1", 16)},
        {1e21, "1e+21", "1e21", with_zeros("1", 21)},
        {9007199254740993.0, "9007199254740992.0", "9007199254740992.0", "9007199254740992"},
        {min_subnormal, "5e-324", "5e-324", with_zeros("0.", 323, "5")},
        {2.2250738585072014e-308, "2.2250738585072014e-308", "2.2250738585072014e-308",
         with_zeros("0.", 307, "22250738585072014")},
        {max, "1.7976931348623157e+308", "1.7976931348623157e308", with_zeros("17976931348623157", 292)},
        {-max, "-1.7976931348623157e+308", "-1.7976931348623157e308", with_zeros("-17976931348623157", 292)},
    };
    for (const auto& c : cases) {
        // The Plus text labels any failure, so the failing row can be found.
        SCOPED_TRACE(c.plus);
        EXPECT_EQ(json_float(c.value, ExponentStyle::Plus), c.plus);
        EXPECT_EQ(json_float(c.value, ExponentStyle::Plain), c.plain);
        EXPECT_EQ(vyr::json::plain_number_text(c.value), c.text);
    }
}

// NaN prints as "NaN" without its sign bit, while infinities keep their sign.
TEST(NumberText, PlainTextNamesNonFiniteValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(vyr::json::plain_number_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(vyr::json::plain_number_text(-std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(vyr::json::plain_number_text(inf), "inf");
    EXPECT_EQ(vyr::json::plain_number_text(-inf), "-inf");
}

TEST(NumberText, IntegerTexts) {
    char buf[vyr::json::integer_text_capacity];
    // write_integer's result is used as the text length. The int64 minimum and uint64 maximum rows
    // are the longest signed and unsigned texts.
    const auto text = [&](auto v) { return std::string(buf, vyr::json::write_integer(buf, v)); };
    EXPECT_EQ(text(std::int64_t{0}), "0");
    EXPECT_EQ(text(std::int64_t{-42}), "-42");
    EXPECT_EQ(text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// The whole string must be consumed. EXPECT rather than ASSERT lets parse still return v, so the
// caller's bit comparison can report the text.
double parse(const std::string& s) {
    double v = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_EQ(r.ec, std::errc()) << s;
    EXPECT_EQ(r.ptr, s.data() + s.size()) << s;
    return v;
}

// Every text reads back to the same bits, over random bit patterns of all magnitudes.
TEST(NumberText, TextsReadBackExactly) {
    // A fixed seed makes the sample the same on every run.
    std::mt19937_64 rng(20240611);
    int checked = 0;
    while (checked < 20000) {
        // Random bit patterns are spread evenly over the exponent field rather than over values,
        // so subnormals, huge magnitudes and both signs all occur.
        const std::uint64_t bits = rng();
        double v;
        static_assert(sizeof v == sizeof bits);
        std::memcpy(&v, &bits, sizeof v);
        // Infinities and NaNs are skipped before counting, so exactly 20000 finite values are
        // checked.
        if (!std::isfinite(v)) continue;
        ++checked;
        for (const auto style : {ExponentStyle::Plus, ExponentStyle::Plain}) {
            const std::string s = json_float(v, style);
            const double back = parse(s);
            // memcmp compares bits, so 0.0 and -0.0 count as different here, which == would not
            // detect.
            ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
        }
        const std::string plain = vyr::json::plain_number_text(v);
        // Plain text must have no exponent even near 1e308 or 5e-324.
        ASSERT_EQ(plain.find_first_of("eE"), std::string::npos) << plain;
        const double back = parse(plain);
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << plain;
    }
}

// A text has a fraction or an exponent, so it never reads back as an integer.
TEST(NumberText, JsonTextsAreNeverIntegers) {
    // 1e15 and 4e15 are below the 1e16 switch to exponent form, so only the ".0" can mark them as
    // non-integers.
    for (const double v : {1.0, 1e15, 4e15, 123456789.0, -7.0}) {
        const std::string s = json_float(v, ExponentStyle::Plain);
        EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
    }
}

}  // namespace
