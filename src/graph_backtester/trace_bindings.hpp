// The Python class PyGraphExecutionTrace: one execution trace, read-only.
#pragma once

#include <Python.h>

#include <string>

#include "graph_backtester/trace.hpp"
#include "python/class_registry.hpp"

VYR_PY_CLASS(vyr::graph::GraphExecutionTrace);

namespace vyr::graph {

// Sets a pending exception of the given type whose text is message (any bytes kept).
void raise_with_text(PyObject* type, const std::string& message);

// Sets dict[key] = value, taking the new reference value; a failure is an internal fault.
void set_dict_item(PyObject* dict, const char* key, PyObject* value);

}  // namespace vyr::graph
