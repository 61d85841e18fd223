// Module start-up: one module per interpreter, names added in order to __all__.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/class_registry.hpp"

namespace vyr::py {

struct ModuleEntry {
    PyModuleDef definition;
    bool (*initialize)(PyObject* module);
    std::atomic<std::int64_t> first_interpreter{-1};
    PyObject* module = nullptr;  // filled by the first successful start-up, then kept
};

// The body of a PyInit_ function: returns a new reference or null with the error set.
[[nodiscard]] PyObject* enter_module(ModuleEntry& entry);

// Appends name to the module's __all__ (made when missing), then sets the attribute.
[[nodiscard]] bool add(PyObject* module, const char* name, PyObject* value);

[[nodiscard]] bool add_submodule(PyObject* parent, PyObject* child);

// Adds one built-in function per definition of the table (but its closing empty one),
// bound to the module, in order; the table must live for the process.
[[nodiscard]] bool add_functions(PyObject* module, MethodTable& functions);

template <class Record>
[[nodiscard]] bool add_class(PyObject* module) {
    PyTypeObject* type = try_type_object<Record>();
    return type != nullptr && add(module, class_name<Record>(), reinterpret_cast<PyObject*>(type));
}

}  // namespace vyr::py
