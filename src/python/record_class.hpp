// What the Python class of a declared record takes from its field list: its name, and
// its usual constructor signature, "(a, b, c=None)": the first Count fields in declared
// order, an optional one defaulting to None.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "common/record_fields.hpp"
#include "common/static_text.hpp"

namespace vyr::py {

// The record's name is a string literal (see common/record_fields.hpp), so it ends in NUL.
template <DeclaredRecord R>
inline constexpr const char* record_name = RecordFields<R>::name.data();

template <DeclaredRecord R, std::size_t Count>
[[nodiscard]] constexpr std::array<bool, Count> optional_fields() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, Count>{optional_field<R, I>...};
    }(std::make_index_sequence<Count>{});
}

template <DeclaredRecord R, std::size_t Count = field_count<R>>
    requires(Count <= field_count<R>)
inline constexpr const char* field_signature = static_text<[](auto put) {
    constexpr auto optional = optional_fields<R, Count>();
    put("(");
    for (std::size_t i = 0; i < Count; ++i) {
        put(i == 0 ? "" : ", ");
        put(field_names<R>[i]);
        put(optional[i] ? "=None" : "");
    }
    put(")");
}>.data();  // static_text ends in NUL

}  // namespace vyr::py
