/*
 * Keeps the fixed text of each JsonErrorKind in one table indexed by the enum's value, and builds
 * a JsonError's message from that text, its detail and its line and column.
 */
#include "common/json_error.hpp"

#include <array>

#include "common/number_text.hpp"

namespace vyr::json {
namespace {

constexpr std::array<std::string_view, 26> kind_texts{
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "key must be a string",
    "invalid escape",
    "unexpected end of hex escape",
    "invalid unicode code point",
    "lone leading surrogate in hex escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "invalid number",
    "number out of range",
    "trailing comma",
    "trailing characters",
    "recursion limit exceeded",
    "missing field ",
    "duplicate field ",
    "invalid type: ",
    "invalid value: ",
    "invalid length ",
    "unknown variant ",
};

// Only the count is checked, so the entries must be kept in the enum's order by hand.
static_assert(kind_texts.size() == static_cast<std::size_t>(JsonErrorKind::UnknownVariant) + 1);

}  // namespace

std::string_view error_kind_text(JsonErrorKind kind) noexcept {
    return kind_texts[static_cast<std::size_t>(kind)];
}

std::string JsonError::message() const {
    std::string out(error_kind_text(kind));
    out += detail;
    out += " at line ";
    char text[integer_text_capacity];
    out.append(text, write_integer(text, static_cast<std::uint64_t>(line)));
    out += " column ";
    out.append(text, write_integer(text, static_cast<std::uint64_t>(column)));
    return out;
}

}  // namespace vyr::json
