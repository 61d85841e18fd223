// Conversions between field types and Python values, both directions.
// to_py never fails: a Python object that cannot be made is an internal fault.
// from_py returns false with the Python error pending.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "python/borrow.hpp"

namespace vyr::py {

template <class T>
concept PythonClass = requires { PyClass<T>::description(); };

template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; };

[[nodiscard]] PyObject* to_py(double value);
[[nodiscard]] PyObject* to_py(bool value);
[[nodiscard]] PyObject* to_py(std::int32_t value);
[[nodiscard]] PyObject* to_py(std::int64_t value);
[[nodiscard]] PyObject* to_py(std::uint32_t value);
[[nodiscard]] PyObject* to_py(std::uint64_t value);
[[nodiscard]] PyObject* to_py(std::string_view value);

// Declared together so that each template sees the others (optional maps, lists of records).
template <PythonClass Record>
[[nodiscard]] PyObject* to_py(const Record& record);
template <class T>
[[nodiscard]] PyObject* to_py(const std::optional<T>& value);
template <class T, class A>
[[nodiscard]] PyObject* to_py(const std::vector<T, A>& values);
template <MapLike Map>
[[nodiscard]] PyObject* to_py(const Map& map);

template <PythonClass Record>
[[nodiscard]] PyObject* to_py(const Record& record) {
    return to_python(Record(record));
}

template <class T>
[[nodiscard]] PyObject* to_py(const std::optional<T>& value) {
    return value ? to_py(*value) : Py_NewRef(Py_None);
}

template <class T, class A>
[[nodiscard]] PyObject* to_py(const std::vector<T, A>& values) {
    PyObject* list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item;
        try {
            item = to_py(values[i]);
        } catch (...) {
            Py_DECREF(list);
            throw;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

template <MapLike Map>
[[nodiscard]] PyObject* to_py(const Map& map) {
    PyObject* dict = checked(PyDict_New());
    try {
        for (const auto& [key, value] : map) {
            PyObject* k = to_py(key);
            PyObject* v = to_py(value);
            const int rc = PyDict_SetItem(dict, k, v);
            Py_DECREF(k);
            Py_DECREF(v);
            if (rc < 0) {
                fault("could not fill a dict");
            }
        }
    } catch (...) {
        Py_DECREF(dict);
        throw;
    }
    return dict;
}

[[nodiscard]] bool from_py(PyObject* object, double& out);
[[nodiscard]] bool from_py(PyObject* object, std::int64_t& out);
[[nodiscard]] bool from_py(PyObject* object, std::int32_t& out);
[[nodiscard]] bool from_py(PyObject* object, std::uint32_t& out);
[[nodiscard]] bool from_py(PyObject* object, std::uint16_t& out);
[[nodiscard]] bool from_py(PyObject* object, std::uint64_t& out);
[[nodiscard]] bool from_py(PyObject* object, bool& out);
[[nodiscard]] bool from_py(PyObject* object, std::string& out);

// Declared together so that each template sees the others (lists of lists, maps of lists).
template <PythonClass Record>
[[nodiscard]] bool from_py(PyObject* object, Record& out);
template <class T>
[[nodiscard]] bool from_py(PyObject* object, std::optional<T>& out);
template <class T, class A>
[[nodiscard]] bool from_py(PyObject* object, std::vector<T, A>& out);
template <class T>
[[nodiscard]] bool from_py(PyObject* object, std::unordered_map<std::string, T>& out);

// An argument passed on as the object it is (borrowed for the call).
[[nodiscard]] inline bool from_py(PyObject* object, PyObject*& out) {
    out = object;
    return true;
}

template <PythonClass Record>
[[nodiscard]] bool from_py(PyObject* object, Record& out) {
    return from_python(object, out);
}

// None is absent; anything else converts as T.
template <class T>
[[nodiscard]] bool from_py(PyObject* object, std::optional<T>& out) {
    if (object == Py_None) {
        out.reset();
        return true;
    }
    T value{};
    if (!from_py(object, value)) {
        return false;
    }
    out = std::move(value);
    return true;
}

// Refuses str and non-sequences; returns a new reference to a list of the items.
[[nodiscard]] PyObject* sequence_items(PyObject* object);

// A sequence (not a str) whose items convert as T, in order; records are copied out.
template <class T, class A>
[[nodiscard]] bool from_py(PyObject* object, std::vector<T, A>& out) {
    static_assert(!std::is_pointer_v<T>, "borrowed items would not outlive the call");
    PyObject* items = sequence_items(object);
    if (items == nullptr) {
        return false;
    }
    std::vector<T, A> result;
    const Py_ssize_t n = PyList_GET_SIZE(items);
    result.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        T item{};
        if (!from_py(PyList_GET_ITEM(items, i), item)) {
            Py_DECREF(items);
            return false;
        }
        result.push_back(std::move(item));
    }
    Py_DECREF(items);
    out = std::move(result);
    return true;
}

// Raises TypeError "'<type>' object is not an instance of '<expected>'".
void raise_not_instance(PyObject* object, const char* expected);

// A dict (or subclass) with str keys whose values convert as T. The items are read from a
// snapshot, since a value's conversion may run Python code that changes the dict.
template <class T>
[[nodiscard]] bool from_py(PyObject* object, std::unordered_map<std::string, T>& out) {
    if (!PyDict_Check(object)) {
        raise_not_instance(object, "dict");
        return false;
    }
    PyObject* items = PyDict_Items(object);
    if (items == nullptr) {
        return false;
    }
    std::unordered_map<std::string, T> result;
    const Py_ssize_t n = PyList_GET_SIZE(items);
    result.reserve(static_cast<std::size_t>(n));
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items, i);
        std::string key;
        T value{};
        ok = from_py(PyTuple_GET_ITEM(pair, 0), key) && from_py(PyTuple_GET_ITEM(pair, 1), value);
        if (ok) {
            result.insert_or_assign(std::move(key), std::move(value));
        }
    }
    Py_DECREF(items);
    if (ok) {
        out = std::move(result);
    }
    return ok;
}

}  // namespace vyr::py
