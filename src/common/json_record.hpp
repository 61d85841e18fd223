// Records as JSON, from the record's declared field list (common/record_fields.hpp),
// shared by the reader and the writers.
//
// Reading accepts the object form (members in any order, unknown keys skipped,
// repeats refused, std::optional members optional) and the array form (every
// field in declared order). Writing puts the keys in declared order, or in byte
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

namespace record_detail {

// Field indices in ascending byte order of their names.
template <DeclaredRecord R>
inline constexpr auto sorted_order = [] {
    const auto& names = field_names<R>;
    std::array<std::size_t, field_count<R>> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return order;
}();

template <DeclaredRecord R>
[[nodiscard]] constexpr std::uint64_t required_mask() {
    static_assert(field_count<R> <= 64, "a record has at most 64 fields");
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return ((optional_field<R, I> ? std::uint64_t{0} : std::uint64_t{1} << I) | ... | 0);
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
template <DeclaredRecord R>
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

// Field access by index, for readers that take a record's members apart (members
// collected before the record's kind is known; the index from field_named): reading
// the value of one field; the first required field not in seen (bit i set: field i
// was read).
template <DeclaredRecord R>
[[nodiscard]] JsonStatus read_field_value(JsonReader& r, R& out, std::size_t index) {
    JsonStatus st;
    (void)visit_field(out, index, [&](auto& member) {
        st = read_json_value(r, member);
        return true;
    });
    return st;
}

template <DeclaredRecord R>
[[nodiscard]] std::optional<std::string_view> first_missing_field(std::uint64_t seen) noexcept {
    const std::uint64_t missing = record_detail::required_mask<R>() & ~seen;
    if (missing == 0) return std::nullopt;
    return field_names<R>[static_cast<std::size_t>(__builtin_ctzll(missing))];
}

namespace record_detail {

template <DeclaredRecord R>
[[nodiscard]] JsonStatus read_object_form(JsonReader& r, R& out) {
    const auto& names = field_names<R>;
    if (auto st = r.begin_object(); !st) return st;
    std::uint64_t seen = 0;
    std::size_t hint = 0;  // members usually come in declared order
    std::string_view key;
    for (;;) {
        auto more = r.next_member(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        const auto index = field_named<R>(key, hint);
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

template <DeclaredRecord R>
[[nodiscard]] JsonStatus read_array_form(JsonReader& r, R& out) {
    constexpr std::size_t n = field_count<R>;
    if (auto st = r.begin_array(); !st) return st;
    for (std::size_t i = 0; i < n; ++i) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(r.invalid_length(i, struct_length_expected(RecordFields<R>::name, n)));
        if (auto st = read_field_value(r, out, i); !st) return st;
    }
    return r.end_array_exact();
}

}  // namespace record_detail

template <DeclaredRecord R>
[[nodiscard]] JsonStatus read_json_value(JsonReader& r, R& out) {
    switch (r.peek()) {
        case JsonToken::Object: return record_detail::read_object_form(r, out);
        case JsonToken::Array: return record_detail::read_array_form(r, out);
        default: return std::unexpected(r.invalid_type(record_detail::struct_expected(RecordFields<R>::name)));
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
template <class W, DeclaredRecord R>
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

// One field's value: by the field's own writer when it has one, else by its type.
template <class W, class Field, class Value>
void write_json_field(W& w, const Field& field, const Value& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.writer)>, TypeWriter>) {
        write_json_value(w, value);
    } else {
        field.writer(w, value);
    }
}

enum class KeyOrder { Declared, Sorted };

template <KeyOrder Order, class W, DeclaredRecord R>
void write_json_record(W& w, const R& v) {
    static_assert(std::ranges::all_of(field_names<R>,
                                      [](std::string_view name) {
                                          return name.size() <= W::key_capacity && is_plain_json_text(name);
                                      }),
                  "field names are written without escapes");
    w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        const auto one = [&]<std::size_t F>() {
            constexpr auto& field = field_at<R, F>;
            w.plain_key(field.name);
            write_json_field(w, field, v.*field.member);
        };
        if constexpr (Order == KeyOrder::Sorted) {
            (one.template operator()<record_detail::sorted_order<R>[I]>(), ...);
        } else {
            (one.template operator()<I>(), ...);
        }
    }(std::make_index_sequence<field_count<R>>{});
    w.end_object();
}

template <class W, DeclaredRecord R>
void write_json_value(W& w, const R& v) {
    if (w.options().sorted_keys) {
        write_json_record<KeyOrder::Sorted>(w, v);
    } else {
        write_json_record<KeyOrder::Declared>(w, v);
    }
}

}  // namespace vyr::json
