#include "common/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vyr::json {
namespace {

// Shortest round-trip digits of a finite non-zero magnitude:
// value = d1.d2...dn x 10^exponent, no trailing zeros.
struct Digits {
    char digit[20];
    int count = 0;
    int exponent = 0;
};

Digits shortest_digits(double magnitude) noexcept {
    char text[float_text_capacity];
    const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
    Digits d;
    const char* p = text;
    const char* end = result.ptr;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') d.digit[d.count++] = *p;
    }
    // p is at 'e'; the exponent has a sign and at least two digits.
    ++p;
    const bool negative = *p == '-';
    ++p;
    int exponent = 0;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    d.exponent = negative ? -exponent : exponent;
    while (d.count > 1 && d.digit[d.count - 1] == '0') --d.count;
    return d;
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
    if (e >= n - 1) {
        out = copy(out, d.digit, n);
        out = fill(out, '0', e + 1 - n);
        if (with_fraction) {
            *out++ = '.';
            *out++ = '0';
        }
    } else if (e >= 0) {
        out = copy(out, d.digit, e + 1);
        *out++ = '.';
        out = copy(out, d.digit + e + 1, n - e - 1);
    } else {
        *out++ = '0';
        *out++ = '.';
        out = fill(out, '0', -e - 1);
        out = copy(out, d.digit, n);
    }
    return out;
}

}  // namespace

char* write_json_float(char* out, double value, ExponentStyle style) noexcept {
    if (std::signbit(value)) *out++ = '-';
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    const Digits d = shortest_digits(magnitude);
    if (d.exponent >= -5 && d.exponent <= 15) return positional(out, d, true);
    *out++ = d.digit[0];
    if (d.count > 1) {
        *out++ = '.';
        out = copy(out, d.digit + 1, d.count - 1);
    }
    *out++ = 'e';
    if (d.exponent < 0) {
        *out++ = '-';
    } else if (style == ExponentStyle::Plus) {
        *out++ = '+';
    }
    const int abs_exponent = d.exponent < 0 ? -d.exponent : d.exponent;
    return std::to_chars(out, out + 4, abs_exponent).ptr;
}

char* write_plain_number(char* out, double value) noexcept {
    if (std::isnan(value)) {
        std::memcpy(out, "NaN", 3);
        return out + 3;
    }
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
    return positional(out, shortest_digits(magnitude), false);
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
