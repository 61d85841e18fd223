// Internal faults: broken invariants of our own code, never bad user input.
// A fault writes its diagnostic to standard error and unwinds to the nearest
// Python entry point, which raises the internal-fault exception there.
#pragma once

#include <Python.h>

#include <source_location>
#include <string>

namespace vyr::py {

struct InternalFault {
    std::string message;
};

[[noreturn]] void fault(std::string message, std::source_location where = std::source_location::current());

// Checks that a new Python object was made; a null result is an internal fault.
[[nodiscard]] inline PyObject* checked(PyObject* object, std::source_location where = std::source_location::current()) {
    if (object == nullptr) [[unlikely]] {
        fault("could not create a Python object", where);
    }
    return object;
}

// The exception class raised for internal faults; derives from BaseException.
[[nodiscard]] PyObject* internal_fault_type();

// Makes the internal-fault exception pending with the given text.
void raise_internal_fault(const std::string& message);

}  // namespace vyr::py
