/*
 * Reports broken internal invariants: fault prints the source location and message to stderr, then
 * throws InternalFault, and an exception class created on first use carries such faults into
 * Python.
 */
#include "python/fault.hpp"

#include <cstdio>

namespace vyr::py {

void fault(std::string message, std::source_location where) {
    std::fprintf(stderr, "vyr: internal fault at %s:%u: %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), message.c_str());
    std::fflush(stderr);
    throw InternalFault{std::move(message)};
}

PyObject* internal_fault_type() {
    static PyObject* type = nullptr;
    // The class is kept for the process once created; if creation fails, null is returned and the
    // next call tries again.
    if (type == nullptr) {
        type = PyErr_NewException("vyr.InternalFault", PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_internal_fault(const std::string& message) {
    PyObject* type = internal_fault_type();
    if (type == nullptr) {
        return;  // the interpreter's own error stays pending
    }
    PyErr_SetString(type, message.c_str());
}

}  // namespace vyr::py
