// The Python class PyGraphExecutionTrace: one execution trace, read-only.
#pragma once

#include <Python.h>

#include "graph_backtester/trace.hpp"
#include "python/class_registry.hpp"

VYR_PY_CLASS(vyr::graph::GraphExecutionTrace);
