// Texts of request targets: path and query, percent escapes, form fields, and
// the repair of ill-formed UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::dashboard {

// Code points of UTF-8 text; each maximal ill-formed subsequence reads as U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view points);
// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes %XX escapes to bytes; a '%' without two hex digits after it stays.
std::string percent_decode(std::string_view text);

struct FormField {
    std::string key;
    std::string value;
};

// An HTML form's fields in order: '&'-separated pairs split at the first '=',
// '+' read as a blank, escapes decoded, ill-formed UTF-8 repaired; empty pairs skipped.
std::vector<FormField> form_fields(std::string_view query);

struct RequestTarget {
    std::string_view path;
    std::string_view query;  // without the '?'; empty when there is none
};

RequestTarget split_target(std::string_view target);

// An absolute-form target ("http://host:port/path?query") split into its
// authority and the origin-form rest ("/path?query", "/" when empty).
struct AbsoluteTarget {
    std::string_view authority;
    std::string origin_form;
};

// nullopt for a target that is not absolute-form (such as "/path" or "*").
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

}  // namespace vyr::dashboard
