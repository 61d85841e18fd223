// Records as JSON, from the record's declared field list (common/record_fields.hpp),
// shared by the reader and the writers. A JSON record is a RecordTable: by default
// the record's RecordFields; a test may specialise RecordTable on its own.
//
// Reading accepts the object form (members in any order, unknown keys skipped,
// repeats refused, std::optional members optional) and the array form (every
// field in table order). Writing puts the keys in table order, or in byte
// order when the writer asks for sorted keys. Value kinds come from the member
// types; a new kind adds read_json_value / write_json_value overloads found by
// argument-dependent lookup.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/record_fields.hpp"

namespace vyr::json {

using vyr::field;

template <class Record>
struct RecordTable;

template <DeclaredRecord R>
struct RecordTable<R> : RecordFields<R> {};

template <class T>
concept JsonRecord = requires {
    { RecordTable<T>::name } -> std::convertible_to<std::string_view>;
    RecordTable<T>::fields;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

namespace record_detail {

template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTable<R>::fields)>>;

template <class R>
[[nodiscard]] constexpr auto field_names() {
    std::array<std::string_view, field_count<R>> names{};
    std::apply([&](const auto&... f) {
        std::size_t i = 0;
        ((names[i++] = f.name), ...);
    }, RecordTable<R>::fields);
    return names;
}

// Field indices in ascending byte order of their names.
template <class R>
[[nodiscard]] constexpr auto sorted_order() {
    constexpr auto names = field_names<R>();
    std::array<std::size_t, names.size()> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return order;
}

template <class R, std::size_t I>
using member_t = std::remove_cvref_t<decltype(std::declval<R&>().*(std::get<I>(RecordTable<R>::fields).member))>;

template <class R>
[[nodiscard]] constexpr std::uint64_t required_mask() {
    static_assert(field_count<R> <= 64, "a record has at most 64 fields");
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return ((is_optional_v<member_t<R, I>> ? std::uint64_t{0} : std::uint64_t{1} << I) | ... | 0);
    }(std::make_index_sequence<field_count<R>>{});
}

[[nodiscard]] std::string struct_expected(std::string_view name);
[[nodiscard]] std::string struct_length_expected(std::string_view name, std::size_t count);

}  // namespace record_detail

// ---- reading

[[nodiscard]] JsonStatus read_json_value(JsonReader& r, double& out);
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::int64_t& out);
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::uint64_t& out);
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::int32_t& out);
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::string& out);
template <class T>
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::optional<T>& out);
template <class T, class A>
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::vector<T, A>& out);
template <class T>
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::unordered_map<std::string, T>& out);
template <JsonRecord R>
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, R& out);

template <class T>
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::optional<T>& out) {
    auto is_null = r.try_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) {
        out.reset();
        return {};
    }
    return read_json_value(r, out.emplace());
}

template <class T, class A>
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::vector<T, A>& out) {
    if (r.peek() != JsonToken::Array) return std::unexpected(r.invalid_type("a sequence"));
    if (auto st = r.begin_array(); !st) return st;
    out.clear();
    for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto st = read_json_value(r, out.emplace_back()); !st) return st;
    }
}

// A repeated name keeps the later value.
template <class T>
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, std::unordered_map<std::string, T>& out) {
    if (r.peek() != JsonToken::Object) return std::unexpected(r.invalid_type("a map"));
    if (auto st = r.begin_object(); !st) return st;
    out.clear();
    std::string_view key;
    for (;;) {
        auto more = r.next_member(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        std::string name(key);  // the key view does not outlive the next string read
        T value{};
        if (auto st = read_json_value(r, value); !st) return st;
        out.insert_or_assign(std::move(name), std::move(value));
    }
}

namespace record_detail {

template <class R, std::size_t... I>
[[nodiscard]] JsonStatus read_field(JsonReader& r, R& out, std::size_t index, std::index_sequence<I...>) {
    JsonStatus st;
    (void)((index == I ? (st = read_json_value(r, out.*(std::get<I>(RecordTable<R>::fields).member)), true) : false) ||
           ...);
    return st;
}

}  // namespace record_detail

// Field access by index, for readers that take a record's members apart
// (members collected before the record's kind is known):
// the field named key (its index, or none); reading the value of one field;
// the first required field not in seen (bit i set: field i was read).
template <JsonRecord R>
[[nodiscard]] std::optional<std::size_t> field_index(std::string_view key, std::size_t hint = 0) noexcept {
    static constexpr auto names = record_detail::field_names<R>();
    if (hint < names.size() && names[hint] == key) return hint;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) return i;
    }
    return std::nullopt;
}

template <JsonRecord R>
[[nodiscard]] JsonStatus read_field_value(JsonReader& r, R& out, std::size_t index) {
    return record_detail::read_field(r, out, index, std::make_index_sequence<record_detail::field_count<R>>{});
}

template <JsonRecord R>
[[nodiscard]] std::optional<std::string_view> first_missing_field(std::uint64_t seen) noexcept {
    static constexpr auto names = record_detail::field_names<R>();
    const std::uint64_t missing = record_detail::required_mask<R>() & ~seen;
    if (missing == 0) return std::nullopt;
    return names[static_cast<std::size_t>(__builtin_ctzll(missing))];
}

namespace record_detail {

template <class R>
[[nodiscard]] JsonStatus read_object_form(JsonReader& r, R& out) {
    static constexpr auto names = field_names<R>();
    if (auto st = r.begin_object(); !st) return st;
    std::uint64_t seen = 0;
    std::size_t hint = 0;  // members usually come in table order
    std::string_view key;
    for (;;) {
        auto more = r.next_member(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        const auto index = field_index<R>(key, hint);
        if (!index) {
            if (auto st = r.skip_value(); !st) return st;
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << *index;
        if (seen & bit) return std::unexpected(r.duplicate_field(names[*index]));
        seen |= bit;
        if (auto st = read_field_value(r, out, *index); !st) return st;
        hint = *index + 1;
    }
    if (const auto missing = first_missing_field<R>(seen)) return std::unexpected(r.missing_field(*missing));
    return {};
}

template <class R>
[[nodiscard]] JsonStatus read_array_form(JsonReader& r, R& out) {
    constexpr std::size_t n = field_count<R>;
    if (auto st = r.begin_array(); !st) return st;
    for (std::size_t i = 0; i < n; ++i) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(r.invalid_length(i, struct_length_expected(RecordTable<R>::name, n)));
        if (auto st = read_field_value(r, out, i); !st) return st;
    }
    return r.end_array_exact();
}

}  // namespace record_detail

template <JsonRecord R>
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, R& out) {
    switch (r.peek()) {
        case JsonToken::Object: return record_detail::read_object_form(r, out);
        case JsonToken::Array: return record_detail::read_array_form(r, out);
        default: return std::unexpected(r.invalid_type(record_detail::struct_expected(RecordTable<R>::name)));
    }
}

// One whole document holding a T, with only whitespace after it.
template <class T>
[[nodiscard]] JsonResult<T> read_json_document(std::string_view text) {
    JsonReader r(text);
    T value{};
    if (auto st = read_json_value(r, value); !st) return std::unexpected(std::move(st.error()));
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return value;
}

// ---- writing

template <class W>
void write_json_value(W& w, double v) {
    w.float_value(v);
}
template <class W>
void write_json_value(W& w, std::int64_t v) {
    w.int_value(v);
}
template <class W>
void write_json_value(W& w, std::uint64_t v) {
    w.uint_value(v);
}
template <class W>
void write_json_value(W& w, std::int32_t v) {
    w.int_value(v);
}
template <class W>
void write_json_value(W& w, const std::string& v) {
    w.string_value(v);
}
template <class W, class T>
void write_json_value(W& w, const std::optional<T>& v);
template <class W, class T, class A>
void write_json_value(W& w, const std::vector<T, A>& v);
template <class W, class T>
void write_json_value(W& w, const std::unordered_map<std::string, T>& v);
template <class W, JsonRecord R>
void write_json_value(W& w, const R& v);

template <class W, class T>
void write_json_value(W& w, const std::optional<T>& v) {
    if (v) {
        write_json_value(w, *v);
    } else {
        w.null_value();
    }
}

template <class W, class T, class A>
void write_json_value(W& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& element : v) write_json_value(w, element);
    w.end_array();
}

// Members in the map's own order, or by key when the writer sorts keys.
template <class W, class T>
void write_json_value(W& w, const std::unordered_map<std::string, T>& v) {
    w.begin_object();
    if (w.options().sorted_keys) {
        std::vector<const typename std::unordered_map<std::string, T>::value_type*> entries;
        entries.reserve(v.size());
        for (const auto& entry : v) entries.push_back(&entry);
        std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* entry : entries) {
            w.key(entry->first);
            write_json_value(w, entry->second);
        }
    } else {
        for (const auto& [name, value] : v) {
            w.key(name);
            write_json_value(w, value);
        }
    }
    w.end_object();
}

template <class W, JsonRecord R>
void write_json_value(W& w, const R& v) {
    static_assert(std::ranges::all_of(record_detail::field_names<R>(),
                                      [](std::string_view name) {
                                          return name.size() <= W::key_capacity && is_plain_json_text(name);
                                      }),
                  "field names are written without escapes");
    static constexpr auto& fields = RecordTable<R>::fields;
    static constexpr auto sorted = record_detail::sorted_order<R>();
    constexpr std::size_t n = record_detail::field_count<R>;
    w.begin_object();
    if (w.options().sorted_keys) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((w.plain_key(std::get<sorted[I]>(fields).name), write_json_value(w, v.*(std::get<sorted[I]>(fields).member))),
             ...);
        }(std::make_index_sequence<n>{});
    } else {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((w.plain_key(std::get<I>(fields).name), write_json_value(w, v.*(std::get<I>(fields).member))), ...);
        }(std::make_index_sequence<n>{});
    }
    w.end_object();
}

}  // namespace vyr::json
