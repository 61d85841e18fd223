// One-pass pull reader over a JSON text. The caller asks for the value it
// expects next and fills its records directly; nothing builds a tree.
//
// An object is read as: peek() == JsonToken::Object, begin_object(), then
// next_member(key) until it gives false, reading or skip_value()-ing each
// member's value; an array likewise with begin_array() and next_element().
// Every step returns its fault as a JsonError value with the reader's position.
//
// Strings come back as views into the text, or into a scratch buffer when they
// hold escapes; a view stays valid until the next string is read.
// Nesting is limited to a depth limit (max_depth unless the reader is made
// with another) of open containers, skipped values included; no operation
// recurses, so a reader may also run without a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_error.hpp"

namespace vyr::json {

inline constexpr std::size_t max_depth = 127;
inline constexpr std::size_t no_depth_limit = static_cast<std::size_t>(-1);

enum class JsonToken : std::uint8_t {
    Object,     // '{'
    Array,      // '['
    String,     // '"'
    Number,     // '-' or a digit
    True,       // 't'
    False,      // 'f'
    Null,       // 'n'
    ObjectEnd,  // '}'
    ArrayEnd,   // ']'
    Eof,
    Other,
};

struct JsonNumber {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Negative (below zero)
    double f = 0.0;       // Float: written with fraction or exponent, "-0", or beyond 64 bits
};

class JsonReader {
public:
    explicit JsonReader(std::string_view document, std::size_t depth_limit = max_depth) noexcept;
    // Reads the part [begin, end) of document (a captured value) at the given
    // depth; positions stay those of the whole document.
    JsonReader(std::string_view document, std::size_t begin, std::size_t end, std::size_t depth,
               std::size_t depth_limit = max_depth) noexcept;

    // Skips whitespace and classifies the next byte.
    [[nodiscard]] JsonToken peek() noexcept;

    // Containers. begin_* expects peek() to have returned Object or Array.
    [[nodiscard]] JsonStatus begin_object();
    [[nodiscard]] JsonStatus begin_array();
    // Reads the next member's key and its colon: true, or false once the
    // closing brace is consumed.
    [[nodiscard]] JsonResult<bool> next_member(std::string_view& key);
    // Moves to the next element: true, or false once the closing bracket is consumed.
    [[nodiscard]] JsonResult<bool> next_element();
    // After the last expected element: the closing bracket, else
    // "trailing comma" (",]") or "trailing characters".
    [[nodiscard]] JsonStatus end_array_exact();
    // Consumes a '}' that peek() reported (an object read without next_member).
    void end_object() noexcept;
    // The colon after a key read as a value.
    [[nodiscard]] JsonStatus expect_colon();

    // Values. Anything else than the wanted kind gives an invalid-type error
    // naming what was found and `expected`.
    [[nodiscard]] JsonResult<std::string_view> read_string(std::string_view expected = "a string");
    [[nodiscard]] JsonResult<double> read_f64(std::string_view expected = "f64");
    [[nodiscard]] JsonResult<std::int64_t> read_i64(std::string_view expected = "i64");
    [[nodiscard]] JsonResult<std::uint64_t> read_u64(std::string_view expected = "u64");
    [[nodiscard]] JsonResult<std::int32_t> read_i32(std::string_view expected = "i32");
    // Consumes a null when one comes next.
    [[nodiscard]] JsonResult<bool> try_null();
    // Any number; peek() must have returned Number.
    [[nodiscard]] JsonResult<JsonNumber> read_number();

    // Skips one well-formed value (within the depth limit). Its strings are
    // checked, not decoded: any escape of four hex digits is accepted.
    [[nodiscard]] JsonStatus skip_value();
    // Skips one value and returns its text, for reading later with the part constructor.
    [[nodiscard]] JsonResult<std::string_view> capture_value();
    // Whitespace, then the end of the text; else "trailing characters".
    [[nodiscard]] JsonStatus finish();

    // Error builders. invalid_type consumes a scalar value to describe it.
    [[nodiscard]] JsonError invalid_type(std::string_view expected);
    [[nodiscard]] JsonError error(JsonErrorKind kind, std::string detail = {}) const;  // at the current offset
    [[nodiscard]] JsonError error_at(std::size_t offset, JsonErrorKind kind, std::string detail = {}) const;
    [[nodiscard]] JsonError missing_field(std::string_view name) const;
    // At the closing quote of the key that next_member read last.
    [[nodiscard]] JsonError duplicate_field(std::string_view name) const;
    [[nodiscard]] JsonError invalid_length(std::size_t count, std::string_view expected) const;
    [[nodiscard]] JsonError unknown_variant(std::string_view text, std::string_view allowed) const;
    // Moves an error to another place of the document.
    void relocate(JsonError& e, std::size_t offset) const noexcept;

    [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
    [[nodiscard]] std::size_t depth() const noexcept { return depth_; }
    [[nodiscard]] std::string_view document() const noexcept { return doc_; }

    // The found part of an invalid-type message for a number.
    [[nodiscard]] static std::string describe_number(const JsonNumber& n);

private:
    [[nodiscard]] JsonError peek_error(JsonErrorKind kind) const;  // the byte at the offset is the culprit
    [[nodiscard]] JsonError eof_error(JsonErrorKind kind) const;
    [[nodiscard]] JsonStatus open();  // the '{' or '[' at the offset
    // Up to the next key's opening quote: true, or false once '}' is consumed.
    [[nodiscard]] JsonResult<bool> member_start();
    [[nodiscard]] JsonResult<std::string_view> scan_string();
    [[nodiscard]] JsonStatus skip_string();
    // From inside a string to just past its closing quote. Decoding appends the
    // text to scratch_; otherwise the escapes are only checked.
    [[nodiscard]] JsonStatus string_rest(bool decode);
    // The escape whose backslash is at the offset, decoded as string_rest says.
    [[nodiscard]] JsonStatus read_escape(bool decode);
    [[nodiscard]] JsonResult<unsigned> read_hex4();
    [[nodiscard]] JsonStatus scan_literal(std::string_view word);
    [[nodiscard]] JsonResult<double> slow_float(std::size_t start, bool negative, std::int64_t magnitude_exponent);
    void skip_whitespace() noexcept;

    std::string_view doc_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::size_t depth_ = 0;
    std::size_t depth_limit_ = max_depth;
    std::size_t key_end_ = 0;  // just past the closing quote of the last key read
    bool first_ = false;  // the innermost container has not given a member yet
    std::string scratch_;
};

}  // namespace vyr::json
