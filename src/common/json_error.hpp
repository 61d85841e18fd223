// Errors of the JSON reader: one kind per message, the texts in one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vyr::json {

enum class JsonErrorKind : std::uint8_t {
    // Text that is not well-formed JSON.
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    KeyMustBeAString,
    InvalidEscape,
    UnexpectedEndOfHexEscape,
    InvalidUnicodeCodePoint,
    LoneLeadingSurrogate,
    ControlCharacterInString,
    InvalidNumber,
    NumberOutOfRange,
    TrailingComma,
    TrailingCharacters,
    RecursionLimitExceeded,
    // Well-formed JSON that does not fit the record; the detail completes the text.
    MissingField,    // detail: "`name`"
    DuplicateField,  // detail: "`name`"
    InvalidType,     // detail: "<found>, expected <what>"
    InvalidValue,    // detail: "<found>, expected <what>"
    InvalidLength,   // detail: "<k>, expected <what>"
    UnknownVariant,  // detail: "`<text>`, expected one of ..."
};

// Fixed text of a kind; for the record kinds, the words before the detail.
[[nodiscard]] std::string_view error_kind_text(JsonErrorKind kind) noexcept;

struct JsonError {
    JsonErrorKind kind = JsonErrorKind::EofWhileParsingValue;
    std::string detail;
    std::size_t line = 1;
    std::size_t column = 0;
    std::size_t offset = 0;  // bytes of the document consumed when the fault was found

    // "<text><detail> at line L column C"
    [[nodiscard]] std::string message() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = std::expected<void, JsonError>;

}  // namespace vyr::json
