// The debug form of a text: a quoted literal with backslash escapes, as error
// debug forms show their texts (UnknownFeature("rsi"), InvalidFormat("Empty file")).
#pragma once

#include <string>
#include <string_view>

namespace vyr::graph {

// Appends text in double quotes: '"' and '\' escaped with a backslash; tab,
// carriage return, line feed and NUL as \t \r \n \0; other control, format,
// separator and private-use characters as \u{hex}. Bytes that are not UTF-8
// appear as \u{fffd}.
void append_debug_literal(std::string& out, std::string_view text);

// The variant name with its text as a debug literal: Name("text").
[[nodiscard]] std::string debug_variant(std::string_view name, std::string_view text);

}  // namespace vyr::graph
