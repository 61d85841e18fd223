/*
 * Formats numbers as text. Every finite non-zero double first goes through std::to_chars in
 * scientific form, which yields its shortest round-trip digits and decimal exponent; positional
 * then lays those digits out around a decimal point. write_json_float uses positional layout for
 * exponents -5 through 15 and otherwise writes d.ddde with the exponent. write_plain_number always
 * uses positional layout and spells out NaN and infinity. The append functions format into a stack
 * buffer sized by the header's capacities, then append the result.
 */
#include "common/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vyr::json {
namespace {

// Shortest round-trip digits of a finite non-zero magnitude, as the scientific
// text "d[.ddd]e[+-]XX" of std::to_chars: value = d1.d2...dn x 10^exponent.
struct Digits {
    char text[float_text_capacity];
    const char* rest = nullptr;  // d2...dn
    int count = 0;               // n
    int exponent = 0;
};

void shortest_digits(double magnitude, Digits& d) noexcept {
    char* end = std::to_chars(d.text, d.text + sizeof d.text, magnitude, std::chars_format::scientific).ptr;
    // The exponent has a sign and two or three digits.
    const char* e = end[-4] == 'e' ? end - 4 : end - 5;
    int exponent = 0;
    for (const char* p = e + 2; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    d.exponent = e[1] == '-' ? -exponent : exponent;
    // With one digit there is no point, so e is text + 1. Otherwise the point takes one byte:
    // "1.2345e+02" gives 6 - 1 = 5 digits.
    d.count = e == d.text + 1 ? 1 : static_cast<int>(e - d.text) - 1;
    d.rest = d.text + 2;
}

char* fill(char* out, char c, int n) noexcept {
    if (n > 0) {
        std::memset(out, c, static_cast<std::size_t>(n));
        out += n;
    }
    return out;
}

char* copy(char* out, const char* from, int n) noexcept {
    if (n > 0) {
        std::memcpy(out, from, static_cast<std::size_t>(n));
        out += n;
    }
    return out;
}

// Positional layout of d; whole values get ".0" when with_fraction is set.
char* positional(char* out, const Digits& d, bool with_fraction) noexcept {
    const int n = d.count;
    const int e = d.exponent;
    // Example 1000: one digit, exponent 3, so three zeros follow, and with_fraction adds ".0" to
    // give 1000.0.
    if (e >= n - 1) {
        *out++ = d.text[0];
        out = copy(out, d.rest, n - 1);
        out = fill(out, '0', e + 1 - n);
        if (with_fraction) {
            *out++ = '.';
            *out++ = '0';
        }
    } else if (e >= 0) {
        *out++ = d.text[0];
        // Example 123.45: five digits, exponent 2, giving 1, 23, the point, then 45.
        out = copy(out, d.rest, e);
        *out++ = '.';
        out = copy(out, d.rest + e, n - 1 - e);
    } else {
        *out++ = '0';
        *out++ = '.';
        // Example 0.00123: exponent -3 gives "0." then two zeros then 123.
        out = fill(out, '0', -e - 1);
        *out++ = d.text[0];
        out = copy(out, d.rest, n - 1);
    }
    return out;
}

}  // namespace

char* write_json_float(char* out, double value, ExponentStyle style) noexcept {
    if (std::signbit(value)) *out++ = '-';
    const double magnitude = std::fabs(value);
    // Zero of either sign prints as 0.0, after the minus sign for -0.0.
    if (magnitude == 0.0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    Digits d;
    shortest_digits(magnitude, d);
    // Example: 1e15 prints 1000000000000000.0, while 1e16 prints 1e16 and 1e-6 prints 1e-6.
    if (d.exponent >= -5 && d.exponent <= 15) return positional(out, d, true);
    *out++ = d.text[0];
    if (d.count > 1) {
        *out++ = '.';
        out = copy(out, d.rest, d.count - 1);
    }
    *out++ = 'e';
    int e = d.exponent;
    if (e < 0) {
        *out++ = '-';
        e = -e;
    } else if (style == ExponentStyle::Plus) {
        *out++ = '+';
    }
    // The exponent has at most three digits, since doubles span exponents from -324 to 308.
    if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
    if (e >= 10) *out++ = static_cast<char>('0' + e / 10 % 10);
    *out++ = static_cast<char>('0' + e % 10);
    return out;
}

char* write_plain_number(char* out, double value) noexcept {
    if (std::isnan(value)) {
        std::memcpy(out, "NaN", 3);
        return out + 3;
    }
    // NaN is written without a sign, while infinity keeps its sign, as in -inf.
    if (std::signbit(value)) *out++ = '-';
    const double magnitude = std::fabs(value);
    if (std::isinf(magnitude)) {
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    if (magnitude == 0.0) {
        *out++ = '0';
        return out;
    }
    Digits d;
    shortest_digits(magnitude, d);
    return positional(out, d, false);
}

char* write_integer(char* out, std::int64_t value) noexcept {
    return std::to_chars(out, out + integer_text_capacity, value).ptr;
}

char* write_integer(char* out, std::uint64_t value) noexcept {
    return std::to_chars(out, out + integer_text_capacity, value).ptr;
}

void append_json_float(std::string& out, double value, ExponentStyle style) {
    char text[float_text_capacity];
    out.append(text, write_json_float(text, value, style));
}

void append_plain_number(std::string& out, double value) {
    char text[plain_number_capacity];
    out.append(text, write_plain_number(text, value));
}

std::string plain_number_text(double value) {
    std::string out;
    append_plain_number(out, value);
    return out;
}

}  // namespace vyr::json
