// Decimal floating-point literals as rule conditions and CSV cells write them.
#pragma once

#include <optional>
#include <string_view>

namespace vyr::graph {

// The whole text as a decimal float: an optional sign, digits with an optional
// point (at least one digit), an optional exponent; or INF, INFINITY, NAN in any
// letter case with an optional sign. Rounded to nearest; beyond the float range
// gives infinity, below it zero. Anything else (hexadecimal, "_", "5min", ".")
// is not a number.
[[nodiscard]] std::optional<double> parse_float_literal(std::string_view text) noexcept;

}  // namespace vyr::graph
