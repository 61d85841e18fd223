// Generic attribute routines: one read and one write routine per field type,
// instantiated from member pointers, so an attribute costs one table row.
#pragma once

#include <Python.h>

#include <type_traits>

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
PyGetSetDef read_only(const char* name, const char* doc = "") {
    return {name, &read_member<Member>, nullptr, doc, nullptr};
}

template <auto Member>
PyGetSetDef read_write(const char* name, const char* doc = "") {
    return {name, &read_member<Member>, &write_member<Member>, doc, const_cast<char*>(name)};
}

template <class Record, auto Compute>
PyGetSetDef computed(const char* name, const char* doc = "") {
    return {name, &read_computed<Record, Compute>, nullptr, doc, nullptr};
}

}  // namespace vyr::py
