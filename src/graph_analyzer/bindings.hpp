// Registration of this subsystem's Python classes in the module vyr.
#pragma once

#include <Python.h>

namespace vyr::py {

// Adds GraphAnalyzer, PatternMatch, GraphNode and GraphEdge, in the module's order of registration.
[[nodiscard]] bool add_graph_analyzer_classes(PyObject* module);

}  // namespace vyr::py
