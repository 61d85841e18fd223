// Texts of request targets: path and query, percent escapes and form fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::http {

// Decodes %XX escapes to bytes; a '%' without two hex digits after it stays.
[[nodiscard]] std::string percent_decode(std::string_view text);

struct FormField {
    std::string key;
    std::string value;
};

// An HTML form's fields in order: '&'-separated pairs split at the first '=',
// '+' read as a blank, escapes decoded, ill-formed UTF-8 repaired; empty pairs skipped.
[[nodiscard]] std::vector<FormField> form_fields(std::string_view query);

struct RequestTarget {
    std::string_view path;
    std::string_view query;  // without the '?'; empty when there is none
};

[[nodiscard]] RequestTarget split_target(std::string_view target);

// An absolute-form target ("http://host:port/path?query") split into its
// authority and the origin-form rest ("/path?query", "/" when empty).
struct AbsoluteTarget {
    std::string_view authority;
    std::string origin_form;
};

// nullopt for a target that is not absolute-form (such as "/path" or "*").
[[nodiscard]] std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

}  // namespace vyr::http
