// Number texts: shortest round-trip float digits laid out for JSON or as plain
// positional text, and decimal integers. All functions write into a caller's
// buffer and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyr::json {

// How a float outside the positional range writes its exponent.
enum class ExponentStyle : std::uint8_t {
    Plus,   // "1e+16", "2.5e-7"
    Plain,  // "1e16", "2.5e-7"
};

// Enough for any JSON float text ("-1.7976931348623157e+308").
inline constexpr std::size_t float_text_capacity = 32;
// Enough for any plain number text (309 digits, sign, point).
inline constexpr std::size_t plain_number_capacity = 340;
inline constexpr std::size_t integer_text_capacity = 24;

// Writes a finite float in JSON form: positional with a fraction when the
// decimal exponent lies in [-5, 15] ("100.0", "0.00001"), else scientific.
// Returns the end of the text. The value must be finite.
[[nodiscard]] char* write_json_float(char* out, double value, ExponentStyle style) noexcept;

// Writes a float as plain text: positional, no exponent, no ".0" on whole
// values ("100", "0.0000001", "-0"), and "NaN", "inf", "-inf".
[[nodiscard]] char* write_plain_number(char* out, double value) noexcept;

[[nodiscard]] char* write_integer(char* out, std::int64_t value) noexcept;
[[nodiscard]] char* write_integer(char* out, std::uint64_t value) noexcept;

void append_json_float(std::string& out, double value, ExponentStyle style);
void append_plain_number(std::string& out, double value);
[[nodiscard]] std::string plain_number_text(double value);

}  // namespace vyr::json
