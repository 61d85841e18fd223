/*
 * Raises the TypeError and RuntimeError texts used when borrowing a class's record fails. These
 * are the class-check mismatch and the two borrow-flag conflicts.
 */
#include "python/borrow.hpp"

namespace vyr::py {

void raise_class_error(PyObject* object, const char* class_name) {
    PyObject* qualname = PyType_GetQualName(Py_TYPE(object));
    if (qualname == nullptr) {
        // Fetching the qualified name failed with its own error set, so that error is cleared and
        // the TypeError takes its place.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'<unknown>' object cannot be converted to '%s'", class_name);
        return;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname, class_name);
    Py_DECREF(qualname);
}

void raise_already_mutably_borrowed() { PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed"); }
void raise_already_borrowed() { PyErr_SetString(PyExc_RuntimeError, "Already borrowed"); }

}  // namespace vyr::py
