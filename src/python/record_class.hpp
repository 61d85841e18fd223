// What the Python class of a declared record takes from its field list: its name, and
// its usual constructor signature, "(a, b, c=None)": the first Count fields in declared
// order, an optional one defaulting to None.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "common/record_fields.hpp"

namespace vyr::py {

// The record's name is a string literal (see common/record_fields.hpp), so it ends in NUL.
template <DeclaredRecord R>
inline constexpr const char* record_name = RecordFields<R>::name.data();

namespace signature_detail {

template <DeclaredRecord R, std::size_t Count>
[[nodiscard]] constexpr std::array<bool, Count> optional_fields() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, Count>{optional_field<R, I>...};
    }(std::make_index_sequence<Count>{});
}

// The signature written into out when it is given; its length either way.
template <DeclaredRecord R, std::size_t Count>
constexpr std::size_t write_signature(char* out) {
    constexpr auto optional = optional_fields<R, Count>();
    std::size_t at = 0;
    const auto put = [&](std::string_view text) {
        for (const char c : text) {
            if (out != nullptr) out[at] = c;
            ++at;
        }
    };
    put("(");
    for (std::size_t i = 0; i < Count; ++i) {
        put(i == 0 ? "" : ", ");
        put(field_names<R>[i]);
        put(optional[i] ? "=None" : "");
    }
    put(")");
    return at;
}

template <DeclaredRecord R, std::size_t Count>
inline constexpr auto signature_text = [] {
    std::array<char, write_signature<R, Count>(nullptr) + 1> text{};  // ends in NUL
    write_signature<R, Count>(text.data());
    return text;
}();

}  // namespace signature_detail

template <DeclaredRecord R, std::size_t Count = field_count<R>>
    requires(Count <= field_count<R>)
inline constexpr const char* field_signature = signature_detail::signature_text<R, Count>.data();

}  // namespace vyr::py
