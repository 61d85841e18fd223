/*
 * Wraps the NumPy C array API. load imports the API table named by PY_ARRAY_UNIQUE_SYMBOL, and it
 * must have succeeded before view, new_array, new_matrix or transpose are used, since their NumPy
 * macros go through that table. type_number maps each Element to a NumPy type number; view checks
 * rank and element type before exposing the data pointer and length.
 */
#include "python/numpy_arrays.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL vyr_numpy_array_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace vyr::py::numpy {
namespace {

int type_number(Element element) {
    switch (element) {
        case Element::Int64: return NPY_INT64;
        case Element::Int32: return NPY_INT32;
        case Element::Float64: return NPY_FLOAT64;
    }
    // Reached only for a value outside the three enumerators.
    return NPY_NOTYPE;
}

}  // namespace

bool load() {
    static bool loaded = false;
    // loaded is set only after a successful import, so a failed import is tried again on the next
    // call.
    if (!loaded) {
        if (_import_array() < 0) {
            return false;
        }
        loaded = true;
    }
    return true;
}

std::optional<ArrayView> view(PyObject* object, Element element) {
    if (!PyArray_Check(object)) {
        return std::nullopt;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 1) {
        return std::nullopt;
    }
    PyArray_Descr* wanted = PyArray_DescrFromType(type_number(element));
    // Equivalence rather than identity of descriptors accepts any descriptor NumPy treats as the
    // same type.
    const bool equivalent = wanted != nullptr && PyArray_EquivTypes(PyArray_DESCR(array), wanted);
    Py_XDECREF(wanted);
    if (!equivalent) {
        return std::nullopt;
    }
    // For one dimension either flag means unit stride; a strided slice such as a[::2] is neither,
    // and its elements are then not packed at data.
    const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
    return ArrayView{PyArray_DATA(array), static_cast<std::size_t>(PyArray_DIM(array, 0)), contiguous};
}

PyObject* new_array(Element element, std::size_t n, void** data) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyObject* array = PyArray_SimpleNew(1, dims, type_number(element));
    // data is written only on success and is otherwise left as the caller set it.
    if (array != nullptr) {
        *data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
    }
    return array;
}

PyObject* new_matrix(Element element, std::size_t rows, std::size_t n, void** data) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(n)};
    PyObject* array = PyArray_SimpleNew(2, dims, type_number(element));
    if (array != nullptr) {
        *data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
    }
    return array;
}

PyObject* transpose(PyObject* array) {
    return PyArray_Transpose(reinterpret_cast<PyArrayObject*>(array), nullptr);
}

}  // namespace vyr::py::numpy
