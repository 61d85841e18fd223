// Generic attribute routines: one read and one write routine per field type,
// instantiated from member pointers, so an attribute costs one table row; and the
// attribute table of a declared record, one attribute per field.
#pragma once

#include <Python.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/record_fields.hpp"

#include "python/arguments.hpp"
#include "python/boundary.hpp"
#include "python/convert.hpp"

namespace vyr::py {

template <class M>
struct member_pointer_traits;

template <class R, class F>
struct member_pointer_traits<F R::*> {
    using record = R;
    using field = F;
};

template <auto Member>
using record_of_member = typename member_pointer_traits<decltype(Member)>::record;

// Read: shared borrow, then a new Python value converted from the field.
template <auto Member>
PyObject* read_member(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        auto borrowed = Shared<record_of_member<Member>>::take_unchecked(self);
        if (!borrowed) {
            return nullptr;
        }
        return to_py((*borrowed).*Member);
    });
}

// Read of a value computed from the record (Compute: const Record& -> value).
template <class Record, auto Compute>
PyObject* read_computed(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        auto borrowed = Shared<Record>::take_unchecked(self);
        if (!borrowed) {
            return nullptr;
        }
        return to_py(Compute(*borrowed));
    });
}

// Write: refuse deletion, convert first, then store under an exclusive borrow.
template <auto Member>
int write_member(PyObject* self, PyObject* value, void* name) {
    using Field = typename member_pointer_traits<decltype(Member)>::field;
    return guard([&]() -> int {
        if (value == nullptr) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            return -1;
        }
        Field converted{};
        if (!from_py(value, converted)) {
            name_type_error(static_cast<const char*>(name));
            return -1;
        }
        auto borrowed = Exclusive<record_of_member<Member>>::take_unchecked(self);
        if (!borrowed) {
            return -1;
        }
        (*borrowed).*Member = std::move(converted);
        return 0;
    });
}

template <auto Member>
[[nodiscard]] PyGetSetDef read_only(const char* name, const char* doc = "") {
    return {name, &read_member<Member>, nullptr, doc, nullptr};
}

template <auto Member>
[[nodiscard]] PyGetSetDef read_write(const char* name, const char* doc = "") {
    return {name, &read_member<Member>, &write_member<Member>, doc, const_cast<char*>(name)};
}

template <class Record, auto Compute>
[[nodiscard]] PyGetSetDef computed(const char* name, const char* doc = "") {
    return {name, &read_computed<Record, Compute>, nullptr, doc, nullptr};
}

struct AttributeOptions {
    bool writable = false;                            // every field read-write, else read-only
    std::vector<std::string_view> other_access = {};  // fields with the other access
    std::vector<std::string_view> hidden = {};        // fields without an attribute
    std::span<const Doc> docs = {};                   // documentation by field name; others ""
    std::vector<PyGetSetDef> extra = {};              // further attributes, e.g. computed ones
};

// The attribute of one declared field (its name a string literal). A field whose type
// has no conversion is an internal fault unless hidden; so is writing one that cannot
// be converted back.
template <auto Member>
[[nodiscard]] PyGetSetDef field_attribute(std::string_view name, const AttributeOptions& options) {
    using Field = typename member_pointer_traits<decltype(Member)>::field;
    const bool other = std::ranges::find(options.other_access, name) != options.other_access.end();
    const auto doc = std::ranges::find_if(options.docs, [&](const Doc& d) { return name == d.name; });
    const char* text = doc == options.docs.end() ? "" : doc->doc;
    if constexpr (!requires(const Field& field) { to_py(field); }) {
        fault("the field " + std::string(name) + " cannot be read from Python");
    } else if (options.writable == other) {
        return read_only<Member>(name.data(), text);
    } else if constexpr (requires(PyObject* object, Field& out) { from_py(object, out); }) {
        return read_write<Member>(name.data(), text);
    } else {
        fault("the field " + std::string(name) + " cannot be written from Python");
    }
}

// One attribute per declared field of R (but the hidden ones), in declaration order,
// then the extra ones; an extra one named as a field takes that field's place. A name
// in other_access, hidden or docs that is no field is an internal fault.
template <DeclaredRecord R>
[[nodiscard]] std::vector<PyGetSetDef> record_attributes(const AttributeOptions& options = {}) {
    const auto named = [](std::string_view name) {
        if (!field_named<R>(name)) {
            fault("no field " + std::string(name) + " in " + std::string(RecordFields<R>::name));
        }
    };
    std::ranges::for_each(options.other_access, named);
    std::ranges::for_each(options.hidden, named);
    std::ranges::for_each(options.docs, [&](const Doc& doc) { named(doc.name); });
    std::vector<PyGetSetDef> rows;
    rows.reserve(field_count<R> + options.extra.size());
    std::vector<bool> placed(options.extra.size(), false);
    const auto add = [&]<auto Member>(std::string_view name) {
        const auto extra = std::ranges::find_if(options.extra, [&](const PyGetSetDef& row) { return name == row.name; });
        if (extra != options.extra.end()) {
            placed[static_cast<std::size_t>(extra - options.extra.begin())] = true;
            rows.push_back(*extra);
        } else if (std::ranges::find(options.hidden, name) == options.hidden.end()) {
            rows.push_back(field_attribute<Member>(name, options));
        }
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (add.template operator()<field_at<R, I>.member>(field_at<R, I>.name), ...);
    }(std::make_index_sequence<field_count<R>>{});
    for (std::size_t i = 0; i < options.extra.size(); ++i) {
        if (!placed[i]) {
            rows.push_back(options.extra[i]);
        }
    }
    return rows;
}

}  // namespace vyr::py
