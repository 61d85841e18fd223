// The field list of a record, declared once and read by every form of the record
// (its JSON reader and writers, its Python attributes and constructor):
//
//   template <> struct vyr::RecordFields<Point> {
//       static constexpr std::string_view name = "Point";   // the record's own name
//       static constexpr auto fields = std::tuple{field("x", &Point::x), field("y", &Point::y)};
//   };
//
// Names are string literals (the Python layer hands them on as C strings); the
// order of the tuple is the order of the JSON keys and of the attributes. A field
// may carry a writer of its own, field("x", &Point::x, writer), which the record's
// writers call as writer(w, value) in place of the value type's own form.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vyr {

// The writer of a field that has none of its own: its value is written by its type.
struct TypeWriter {};

template <class Record, class Member, class Writer = TypeWriter>
struct RecordField {
    std::string_view name;
    Member Record::*member;
    [[no_unique_address]] Writer writer{};
};

template <class Record, class Member>
[[nodiscard]] constexpr RecordField<Record, Member> field(std::string_view name, Member Record::*member) noexcept {
    return {name, member};
}

template <class Record, class Member, class Writer>
[[nodiscard]] constexpr RecordField<Record, Member, Writer> field(std::string_view name, Member Record::*member,
                                                                  Writer writer) noexcept {
    return {name, member, writer};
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

// The declaration of field I, and the type of its member.
template <DeclaredRecord R, std::size_t I>
inline constexpr const auto& field_at = std::get<I>(RecordFields<R>::fields);

template <DeclaredRecord R, std::size_t I>
using field_type = std::remove_cvref_t<decltype(std::declval<R&>().*(field_at<R, I>.member))>;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// An optional field may be absent (null, or left out of a JSON object).
template <DeclaredRecord R, std::size_t I>
inline constexpr bool optional_field = is_optional_v<field_type<R, I>>;

template <DeclaredRecord R>
inline constexpr std::array<std::string_view, field_count<R>> field_names =
    std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
               RecordFields<R>::fields);

// The field named name (its index), or none; hint is the index tried first.
template <DeclaredRecord R>
[[nodiscard]] constexpr std::optional<std::size_t> field_named(std::string_view name, std::size_t hint = 0) noexcept {
    const auto& names = field_names<R>;
    if (hint < names.size() && names[hint] == name) return hint;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

// visit(record.*member) for the field at index: its answer, or false for no such field.
template <DeclaredRecord R, class Visit>
[[nodiscard]] constexpr bool visit_field(R& record, std::size_t index, Visit&& visit) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool answer = false;
        (void)((index == I ? (answer = visit(record.*(field_at<R, I>.member)), true) : false) || ...);
        return answer;
    }(std::make_index_sequence<field_count<R>>{});
}

}  // namespace vyr
