#include "graph_backtester/bindings.hpp"

namespace vyr::graph {

bool init_graph_backtester_module(PyObject*) { return true; }

}  // namespace vyr::graph
