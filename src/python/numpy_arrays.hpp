// Read-only views of one-dimensional NumPy arrays, through NumPy's array API
// capsule, loaded on first use.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vyr::py::numpy {

enum class Element { Int64, Int32, Float64 };

struct ArrayView {
    const void* data;
    std::size_t length;
    bool contiguous;

    template <class T>
    [[nodiscard]] const T* as() const {
        return static_cast<const T*>(data);
    }
};

// Loads the array API; false with the import error pending when NumPy is unusable.
[[nodiscard]] bool load();

// A view of object when it is a one-dimensional ndarray whose element type is
// equivalent to element; nullopt otherwise (no error is set).
[[nodiscard]] std::optional<ArrayView> view(PyObject* object, Element element);

// A new one-dimensional array of n uninitialised elements; null with the error set.
[[nodiscard]] PyObject* new_array(Element element, std::size_t n, void** data);

// A new C-ordered rows x n array of uninitialised elements; null with the error set.
[[nodiscard]] PyObject* new_matrix(Element element, std::size_t rows, std::size_t n, void** data);

// The transposed view of an array (a new reference); null with the error set.
[[nodiscard]] PyObject* transpose(PyObject* array);

}  // namespace vyr::py::numpy
