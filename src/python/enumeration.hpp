// Enumeration classes: members as class attributes, repr "<Class>.<Member>",
// int(), and equality with members of the same class only (so no hash).
#pragma once

#include <Python.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "python/boundary.hpp"
#include "python/convert.hpp"

namespace vyr::py {

// Specialise with: static constexpr std::array<std::string_view, N> names (member i has value i).
template <class Enum>
struct EnumNames;

// The repr is the class name, a dot and the member name; a value outside the names array prints
// "?", so value 5 of a three-name enum gives "<Class>.?".
template <class Enum>
PyObject* enum_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        auto value = Shared<Enum>::take(self);
        if (!value) {
            return nullptr;
        }
        const std::size_t index = static_cast<std::size_t>(*value);
        std::string text(class_name<Enum>());
        text += '.';
        text += index < EnumNames<Enum>::names.size() ? EnumNames<Enum>::names[index] : std::string_view("?");
        return to_py(std::string_view(text));
    });
}

// int() gives the member's underlying value as a Python int.
template <class Enum>
PyObject* enum_int(PyObject* self) {
    return guard([&]() -> PyObject* {
        auto value = Shared<Enum>::take(self);
        if (!value) {
            return nullptr;
        }
        return to_py(static_cast<std::int64_t>(*value));
    });
}

template <class Enum>
PyObject* enum_compare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        auto value = Shared<Enum>::take(self);
        if (!value) {
            // When self is not an instance, the error from take is cleared and NotImplemented is
            // returned, so Python can try the reflected operation.
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        // Ordering operators and objects of other types get NotImplemented, so == against an int
        // falls back to identity and is False, and < raises TypeError.
        if ((op != Py_EQ && op != Py_NE) || !is_instance<Enum>(other)) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        const bool same = record_of<Enum>(other) == *value;
        return to_py(op == Py_EQ ? same : !same);
    });
}

// Creates one member object of the class, holding value cast to Enum.
template <class Enum>
[[nodiscard]] PyObject* enum_member(PyTypeObject* type, long value) {
    return new_instance(type, static_cast<Enum>(value));
}

template <class Enum>
[[nodiscard]] std::vector<ClassMember> enum_members() {
    std::vector<ClassMember> members;
    // Each name is listed with its index as its value, so the order of the names array fixes the
    // integer values.
    for (std::size_t i = 0; i < EnumNames<Enum>::names.size(); ++i) {
        members.push_back({EnumNames<Enum>::names[i].data(), static_cast<long>(i)});
    }
    return members;
}

}  // namespace vyr::py
