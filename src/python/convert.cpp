/*
 * Implements the scalar conversions between C++ field types and Python objects, plus the helpers
 * that the header's container templates call. Each to_py result passes through checked, so a
 * failed creation becomes an internal fault instead of a returned null. The from_py overloads
 * return false with a Python exception pending. Narrow integer targets are read as int64 first and
 * then range-checked, and uint64 goes through __index__ so values above the int64 maximum still
 * fit. A bool target accepts only the two Python singletons or a NumPy boolean scalar.
 */
#include "python/convert.hpp"

#include <limits>
#include <utility>

namespace vyr::py {

PyObject* to_py(double value) { return checked(PyFloat_FromDouble(value)); }
// Booleans are the two shared singletons, so a new reference to one of them is returned instead of
// creating an object, and nothing here can fail.
PyObject* to_py(bool value) { return Py_NewRef(value ? Py_True : Py_False); }
PyObject* to_py(std::int32_t value) { return checked(PyLong_FromLong(value)); }
PyObject* to_py(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }
PyObject* to_py(std::uint32_t value) { return checked(PyLong_FromUnsignedLong(value)); }
PyObject* to_py(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

PyObject* to_py(std::string_view value) {
    // The "replace" error handler turns ill-formed UTF-8 bytes into U+FFFD instead of raising, so
    // a decoding problem never reaches checked as a null.
    return checked(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

namespace {

void raise_out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// A NumPy boolean scalar: its type is named bool_ or bool and comes from numpy.
bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    // PyType_GetName gives a new reference to the short type name; a failure is cleared so the
    // caller just sees "not a NumPy bool".
    PyObject* name = PyType_GetName(type);
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool named = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                       PyUnicode_CompareWithASCIIString(name, "bool") == 0;
    Py_DECREF(name);
    // The builtin bool type is also named bool, so it is excluded here; from_py(bool&) has already
    // taken its two singletons before calling this.
    if (!named || type == &PyBool_Type) {
        return false;
    }
    // The module is checked so that a class called bool_ or bool from another package is not
    // treated as a boolean; a missing or non-str __module__ reads as false.
    PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
    if (module == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
    Py_DECREF(module);
    return numpy;
}

}  // namespace

bool from_py(PyObject* object, double& out) {
    // Exact floats are read directly; subclasses and other objects go through PyFloat_AsDouble,
    // which uses __float__ or __index__, so an int 3 becomes 3.0.
    if (PyFloat_CheckExact(object)) {
        out = PyFloat_AS_DOUBLE(object);
        return true;
    }
    const double value = PyFloat_AsDouble(object);
    // -1.0 is also a legitimate result, so failure is marked only when an error is pending
    // alongside it; a float -1 converts to -1.0 and returns true.
    if (value == -1.0 && PyErr_Occurred()) {
        return false;
    }
    out = value;
    return true;
}

bool from_py(PyObject* object, std::int64_t& out) {
    // PyLong_AsLongLong raises TypeError for non-integers and OverflowError beyond the int64
    // range; its -1 sentinel is ambiguous with a real -1, hence the PyErr_Occurred check.
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    out = value;
    return true;
}

namespace {

// An int converted through int64 and checked against the narrower type's range.
template <class Narrow>
bool narrow_from_py(PyObject* object, Narrow& out) {
    std::int64_t wide = 0;
    if (!from_py(object, wide)) {
        return false;
    }
    // std::cmp_less and std::cmp_greater compare signed with unsigned by value: for uint16, -1 is
    // below the minimum 0 instead of wrapping to a huge unsigned value, and 70000 is above 65535,
    // so both raise OverflowError.
    if (std::cmp_less(wide, std::numeric_limits<Narrow>::min()) ||
        std::cmp_greater(wide, std::numeric_limits<Narrow>::max())) {
        raise_out_of_range();
        return false;
    }
    out = static_cast<Narrow>(wide);
    return true;
}

}  // namespace

bool from_py(PyObject* object, std::int32_t& out) { return narrow_from_py(object, out); }
bool from_py(PyObject* object, std::uint32_t& out) { return narrow_from_py(object, out); }
bool from_py(PyObject* object, std::uint16_t& out) { return narrow_from_py(object, out); }

bool from_py(PyObject* object, std::uint64_t& out) {
    // int objects are used as they are; anything else must supply __index__, so a float raises
    // TypeError. Reading as unsigned long long keeps values from 2^63 to 2^64-1 in range, while
    // negative values raise OverflowError.
    PyObject* index = PyLong_Check(object) ? Py_NewRef(object) : PyNumber_Index(object);
    if (index == nullptr) {
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The all-ones value 2^64-1 is both a valid result and the error sentinel, so the pending
    // error decides.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return false;
    }
    out = value;
    return true;
}

bool from_py(PyObject* object, bool& out) {
    // Only the True and False singletons count here: the ints 0 and 1 fall through and are refused
    // with TypeError.
    if (object == Py_True || object == Py_False) {
        out = object == Py_True;
        return true;
    }
    if (is_numpy_bool(object)) {
        // PyObject_IsTrue returns -1 on failure and leaves its error pending.
        const int truth = PyObject_IsTrue(object);
        if (truth < 0) {
            return false;
        }
        out = truth != 0;
        return true;
    }
    raise_not_instance(object, "bool");
    return false;
}

bool from_py(PyObject* object, std::string& out) {
    if (!PyUnicode_Check(object)) {
        raise_not_instance(object, "str");
        return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer stays owned by the str object, so it is copied into out; a str holding lone
    // surrogates cannot be encoded and fails here.
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) {
        return false;
    }
    // size counts bytes, so embedded NUL characters are kept.
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

void raise_not_instance(PyObject* object, const char* expected) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(object)->tp_name, expected);
}

PyObject* sequence_items(PyObject* object) {
    // A str is itself a sequence of characters, so it is refused explicitly; otherwise a list
    // field given "abc" would read as three one-character items.
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list");
        return nullptr;
    }
    if (!PySequence_Check(object)) {
        raise_class_error(object, "Sequence");
        return nullptr;
    }
    // PySequence_List returns a new list, so callers index a stable snapshot even if converting an
    // item changes the original sequence.
    return PySequence_List(object);
}

}  // namespace vyr::py
