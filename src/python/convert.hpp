// Conversions between field types and Python values, both directions.
// to_py never fails: a Python object that cannot be made is an internal fault.
// from_py returns false with the Python error pending.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "python/borrow.hpp"

namespace vyr::py {

template <class T>
concept PythonClass = requires { PyClass<T>::description(); };

template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; };

PyObject* to_py(double value);
PyObject* to_py(bool value);
PyObject* to_py(std::int32_t value);
PyObject* to_py(std::int64_t value);
PyObject* to_py(std::uint32_t value);
PyObject* to_py(std::uint64_t value);
PyObject* to_py(std::string_view value);

// Declared together so that each template sees the others (optional maps, lists of records).
template <PythonClass Record>
PyObject* to_py(const Record& record);
template <class T>
PyObject* to_py(const std::optional<T>& value);
template <class T>
PyObject* to_py(const std::vector<T>& values);
template <MapLike Map>
PyObject* to_py(const Map& map);

template <PythonClass Record>
PyObject* to_py(const Record& record) {
    return to_python(Record(record));
}

template <class T>
PyObject* to_py(const std::optional<T>& value) {
    return value ? to_py(*value) : Py_NewRef(Py_None);
}

template <class T>
PyObject* to_py(const std::vector<T>& values) {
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
PyObject* to_py(const Map& map) {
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

bool from_py(PyObject* object, double& out);
bool from_py(PyObject* object, std::int64_t& out);
bool from_py(PyObject* object, std::int32_t& out);
bool from_py(PyObject* object, std::uint32_t& out);
bool from_py(PyObject* object, std::uint64_t& out);
bool from_py(PyObject* object, bool& out);
bool from_py(PyObject* object, std::string& out);
bool from_py(PyObject* object, std::unordered_map<std::string, double>& out);

// An argument passed on as the object it is (borrowed for the call).
inline bool from_py(PyObject* object, PyObject*& out) {
    out = object;
    return true;
}

template <PythonClass Record>
bool from_py(PyObject* object, Record& out) {
    return from_python(object, out);
}

// None is absent; anything else converts as T.
template <class T>
bool from_py(PyObject* object, std::optional<T>& out) {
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
PyObject* sequence_items(PyObject* object);

// A sequence of records, each copied out in order.
template <PythonClass Record>
bool from_py(PyObject* object, std::vector<Record>& out) {
    PyObject* items = sequence_items(object);
    if (items == nullptr) {
        return false;
    }
    std::vector<Record> result;
    const Py_ssize_t n = PyList_GET_SIZE(items);
    result.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Record record;
        if (!from_python(PyList_GET_ITEM(items, i), record)) {
            Py_DECREF(items);
            return false;
        }
        result.push_back(std::move(record));
    }
    Py_DECREF(items);
    out = std::move(result);
    return true;
}

}  // namespace vyr::py
