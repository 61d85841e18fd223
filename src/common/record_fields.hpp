// The field list of a record, declared once and read by every form of the record
// (its JSON reader and writers, its Python attributes and constructor):
//
//   template <> struct vyr::RecordFields<Point> {
//       static constexpr std::string_view name = "Point";   // the record's own name
//       static constexpr auto fields = std::tuple{field("x", &Point::x), field("y", &Point::y)};
//   };
//
// Names are string literals (the Python layer hands them on as C strings); the
// order of the tuple is the order of the JSON keys and of the attributes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vyr {

template <class Record, class Member>
struct RecordField {
    std::string_view name;
    Member Record::*member;
};

template <class Record, class Member>
[[nodiscard]] constexpr RecordField<Record, Member> field(std::string_view name, Member Record::*member) noexcept {
    return {name, member};
}

template <class Record>
struct RecordFields;

template <class T>
concept DeclaredRecord = requires {
    { RecordFields<T>::name } -> std::convertible_to<std::string_view>;
    RecordFields<T>::fields;
};

template <DeclaredRecord R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<R>::fields)>>;

// The field named name (its index), or none.
template <DeclaredRecord R>
[[nodiscard]] constexpr std::optional<std::size_t> field_named(std::string_view name) noexcept {
    return std::apply([&](const auto&... f) {
        std::optional<std::size_t> found;
        std::size_t i = 0;
        ((found = !found && f.name == name ? std::optional<std::size_t>(i) : found, ++i), ...);
        return found;
    }, RecordFields<R>::fields);
}

// visit(record.*member) for the field at index: its answer, or false for no such field.
template <DeclaredRecord R, class Visit>
[[nodiscard]] constexpr bool visit_field(R& record, std::size_t index, Visit&& visit) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool answer = false;
        (void)((index == I ? (answer = visit(record.*(std::get<I>(RecordFields<R>::fields).member)), true) : false) ||
               ...);
        return answer;
    }(std::make_index_sequence<field_count<R>>{});
}

}  // namespace vyr
