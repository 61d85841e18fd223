/*
 * Raises a Python exception whose value is a str built from a C++ string view.
 */
#include "python/errors.hpp"

#include "python/convert.hpp"
#include "python/ref.hpp"

namespace vyr::py {

void raise_with_text(PyObject* type, std::string_view message) {
    Ref text(to_py(message));
    PyErr_SetObject(type, text.get());
}

}  // namespace vyr::py
