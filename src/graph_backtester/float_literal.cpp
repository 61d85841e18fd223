/*
 * Parses a decimal floating-point literal: an optional sign, then inf, infinity or nan in any
 * case, or else digits with an optional fraction and exponent. The text is checked by hand first,
 * so std::from_chars only has to round. A range error from it is turned into infinity or zero
 * according to where the first significant digit sits.
 */
#include "graph_backtester/float_literal.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vyr::graph {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (folded != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<double> parse_float_literal(std::string_view text) noexcept {
    bool negative = false;
    // The sign is stripped here because from_chars in general format rejects a leading '+'. It is
    // reapplied to the result, so "-0" gives -0.0, and it reaches NaN through copysign.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(text, "nan")) {
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    }

    // Syntax first; the conversion below then only rounds.
    std::size_t i = 0;
    const std::size_t n = text.size();
    std::size_t digits = 0;
    // Decimal exponent of the first significant digit, to tell overflow from underflow.
    std::int64_t lead = 0;
    bool significant = false;
    std::size_t first_significant = 0;
    for (; i < n && is_digit(text[i]); ++i, ++digits) {
        if (!significant && text[i] != '0') {
            significant = true;
            first_significant = i;
        }
    }
    // lead is the power of ten of the first nonzero digit: "123.4" gives 2, while "0.00123" gets
    // -3 from the fraction loop below.
    if (significant) lead = static_cast<std::int64_t>(i - first_significant) - 1;
    if (i < n && text[i] == '.') {
        ++i;
        std::int64_t position = 0;
        for (; i < n && is_digit(text[i]); ++i, ++digits) {
            ++position;
            if (!significant && text[i] != '0') {
                significant = true;
                lead = -position;
            }
        }
    }
    // A lone "." or an empty text has no digits and fails; "5." and ".5" pass.
    if (digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            exponent_negative = text[i] == '-';
            ++i;
        }
        std::size_t exponent_digits = 0;
        constexpr std::int64_t cap = std::int64_t{1} << 40;  // far beyond any float exponent
        for (; i < n && is_digit(text[i]); ++i, ++exponent_digits) {
            // Digits beyond the cap are still read but no longer added, so a huge exponent cannot
            // overflow int64.
            if (exponent < cap) exponent = exponent * 10 + (text[i] - '0');
        }
        if (exponent_digits == 0) return std::nullopt;
        if (exponent_negative) exponent = -exponent;
    }
    // Any trailing character fails, as in "1.2x".
    if (i != n) return std::nullopt;

    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + n, value, std::chars_format::general);
    // from_chars leaves value unchanged on a range error, so it is set here: "1e400" has lead +
    // exponent = 400 and becomes infinity, while "1e-400" gives -400 and becomes zero.
    if (result.ec == std::errc::result_out_of_range) {
        value = significant && lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != text.data() + n) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace vyr::graph
