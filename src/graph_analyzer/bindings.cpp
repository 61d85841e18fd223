#include "graph_analyzer/bindings.hpp"

namespace vyr::py {

bool add_graph_analyzer_classes(PyObject*) { return true; }

}  // namespace vyr::py
