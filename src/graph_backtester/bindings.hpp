// The Python surface of the graph backtester module.
#pragma once

#include <Python.h>

namespace vyr::graph {

// Fills a module object (stand-alone or the submodule of vyr); keeps no state.
[[nodiscard]] bool init_graph_backtester_module(PyObject* module);

}  // namespace vyr::graph
